#pragma once
// A fixed ring between exactly one producer thread and one consumer thread,
// without locks. All its entries are made with the ring; both sides work on
// entries in place, so a hand-off never allocates or frees on either side,
// whatever the entries hold: what a consumer leaves in an entry is the
// producer's to overwrite (and free) on its own thread later.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vh {

template <typename T, size_t N> class SpscRing {
    static_assert(N > 0 && (N & (N - 1)) == 0, "the capacity is a power of two");

  public:
    static constexpr size_t kCapacity = N;

    // --- producer ---------------------------------------------------------------
    // The entry to fill next, or null while the ring is full.
    T* back() noexcept {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= N) return nullptr;
        return &entries_[tail & (N - 1)];
    }
    // Hands the entry back() gave over to the consumer.
    void publish() noexcept {
        tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // Copies or moves value into the next entry; false while full.
    template <typename U> bool push(U&& value) noexcept(noexcept(std::declval<T&>() = value)) {
        T* slot = back();
        if (slot == nullptr) return false;
        *slot = static_cast<U&&>(value);
        publish();
        return true;
    }

    // --- consumer ---------------------------------------------------------------
    // The oldest entry not taken yet, or null while the ring is empty.
    T* front() noexcept {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return nullptr;
        return &entries_[head & (N - 1)];
    }
    // Gives the entry front() gave back to the producer.
    void pop() noexcept {
        head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // --- either side --------------------------------------------------------------
    size_t size() const noexcept {
        return static_cast<size_t>(tail_.load(std::memory_order_acquire) -
                                   head_.load(std::memory_order_acquire));
    }
    bool empty() const noexcept { return size() == 0; }
    // Every entry, in use or not; only while neither side works on the ring.
    template <typename F> void forEachEntry(F&& f) const {
        for (const T& e : entries_) f(e);
    }

  private:
    // Producer and consumer indexes on their own cache lines.
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) std::array<T, N> entries_{};
};

} // namespace vh
