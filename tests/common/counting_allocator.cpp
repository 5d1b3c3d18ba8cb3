/*
 * Replaces the global operator new and delete with malloc and free, and keeps totals while a flag
 * is set. Constructing an AllocationCount zeroes the totals before raising the flag; destroying it
 * lowers the flag. The totals are shared by the whole program, so a second counter started during
 * the first resets both.
 */
#include "common/counting_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
std::atomic<long> gFrees{0};
std::atomic<std::size_t> gLargest{0};

void* countedAllocation(std::size_t n) {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = gLargest.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop ends once n is stored or a larger size
        // already stands.
        while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
        }
    }
    // malloc(0) may return null, which would look like exhaustion here.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

void countedFree(void* p) noexcept {
    if (p != nullptr && gCounting.load(std::memory_order_relaxed))
        gFrees.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
} // namespace

void* operator new(std::size_t n) {
    return countedAllocation(n);
}
void* operator new[](std::size_t n) {
    return countedAllocation(n);
}
void operator delete(void* p) noexcept {
    countedFree(p);
}
void operator delete[](void* p) noexcept {
    countedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
    countedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    countedFree(p);
}

namespace vh::testing {

AllocationCount::AllocationCount() {
    gAllocations = 0;
    gFrees = 0;
    gLargest = 0;
    gCounting = true;
}

AllocationCount::~AllocationCount() {
    gCounting = false;
}

long AllocationCount::count() const {
    return gAllocations.load();
}

long AllocationCount::frees() const {
    return gFrees.load();
}

std::size_t AllocationCount::largest() const {
    return gLargest.load();
}

} // namespace vh::testing
