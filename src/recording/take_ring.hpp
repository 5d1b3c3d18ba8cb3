#pragma once
// The ring between the buffer cycle and the writer thread: a fixed number
// of blocks, each the frames of one buffer for every recorded channel,
// interleaved as in the file, with the stream frame of its first frame. All
// memory is taken when the ring is made; the cycle fills blocks in place and
// the writer reads them in place, one producer and one consumer, no lock.
#include <atomic>
#include <cstdint>
#include <vector>

namespace vh {

class TakeRing {
  public:
    struct Block {
        int64_t firstFrame = 0;
        int64_t frames = 0;
        int32_t* words = nullptr; // frames x channels, interleaved
    };

    // Room for `blocks` blocks of up to `blockFrames` frames of `channels`.
    TakeRing(int64_t channels, int64_t blockFrames, int64_t blocks);
    TakeRing(const TakeRing&) = delete;
    TakeRing& operator=(const TakeRing&) = delete;

    int64_t channels() const noexcept { return channels_; }
    int64_t blockFrames() const noexcept { return blockFrames_; }
    int64_t capacity() const noexcept { return static_cast<int64_t>(blocks_.size()); }

    // --- producer (the buffer cycle) ---------------------------------------------
    // The block to fill next, or null while the ring is full.
    Block* back() noexcept {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= blocks_.size()) return nullptr;
        return &blocks_[tail % blocks_.size()];
    }
    void publish() noexcept {
        tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // --- consumer (the writer) ---------------------------------------------------
    // The oldest block not written yet, or null while the ring is empty.
    const Block* front() noexcept {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return nullptr;
        return &blocks_[head % blocks_.size()];
    }
    void pop() noexcept {
        head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Blocks filled and not yet written; either side.
    int64_t size() const noexcept {
        return static_cast<int64_t>(tail_.load(std::memory_order_acquire) -
                                    head_.load(std::memory_order_acquire));
    }

  private:
    int64_t channels_;
    int64_t blockFrames_;
    std::vector<int32_t> words_;
    std::vector<Block> blocks_;
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
};

} // namespace vh
