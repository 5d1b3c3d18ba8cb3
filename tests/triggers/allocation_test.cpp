// The detector pass runs on the driver's thread and must not allocate.
// This binary's global operator new counts while a pass is being watched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "detector_fixture.hpp"

namespace {
std::atomic<bool> watching{false};
std::atomic<long> allocations{0};

void* countedAlloc(std::size_t n) {
    if (watching.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t n) {
    return countedAlloc(n);
}
void* operator new[](std::size_t n) {
    return countedAlloc(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace vh {
namespace {

using vh::trigtest::DetectorHost;

TEST(DetectorAllocations, PassAllocatesNothing) {
    for (int64_t frames : {64, 512}) {
        SCOPED_TRACE(frames);
        DetectorHost f(8, 0, frames);
        for (int c = 0; c < 8; ++c) {
            f.sine(c, 0, 0.5, 500 + 100 * c);
            f.silence(c, 1);
            f.h.triggers.push_back(DetectorHost::makeTrigger(c + 1, 35, 0));
        }
        allocations = 0;
        watching = true;
        for (int b = 0; b < 50; ++b)
            f.pass(static_cast<uintptr_t>(b % 2)); // onsets, releases, signals
        watching = false;
        EXPECT_EQ(allocations.load(), 0);
        // The pass did its work: edges were left for the report thread.
        EXPECT_NE(f.h.edges[0].load(), 0);

        // The counter itself works.
        watching = true;
        void* probe = ::operator new(16);
        watching = false;
        ::operator delete(probe);
        EXPECT_EQ(allocations.load(), 1);
    }
}

} // namespace
} // namespace vh
