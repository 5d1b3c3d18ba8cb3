#pragma once
// The ring between the buffer cycle and the writer thread: a fixed number
// of blocks, each the frames of one buffer for every recorded channel, one
// slot per channel holding its samples as the driver's buffer held them
// (the driver's sample words, not converted), with the stream frame of its
// first frame. The cycle fills a slot with one plain copy; converting and
// interleaving is the writer's work. All memory is taken when the ring is
// made; the cycle fills blocks in place and the writer reads them in place,
// one producer and one consumer, no lock.
#include <atomic>
#include <cstdint>
#include <vector>

namespace vh {

class TakeRing {
  public:
    struct Block {
        int64_t firstFrame = 0;
        int64_t frames = 0;
        uint8_t* bytes = nullptr; // the channels' slots, one after the other
    };

    // Room for `blocks` blocks of up to `blockFrames` frames; channel c's
    // samples take sampleBytes[c] bytes each (0: nothing is kept for it).
    TakeRing(const std::vector<int64_t>& sampleBytes, int64_t blockFrames, int64_t blocks);
    TakeRing(const TakeRing&) = delete;
    TakeRing& operator=(const TakeRing&) = delete;

    int64_t channels() const noexcept { return static_cast<int64_t>(sampleBytes_.size()); }
    int64_t blockFrames() const noexcept { return blockFrames_; }
    int64_t capacity() const noexcept { return static_cast<int64_t>(blocks_.size()); }
    int64_t sampleBytes(int64_t c) const noexcept { return sampleBytes_[static_cast<size_t>(c)]; }
    // Where channel c's slot begins in a block: its frames' samples one
    // after the other.
    int64_t slotOffset(int64_t c) const noexcept { return slotOffsets_[static_cast<size_t>(c)]; }
    // The bytes of a block's slots together.
    int64_t blockBytes() const noexcept { return blockBytes_; }

    // --- producer (the buffer cycle) ---------------------------------------------
    // The block to fill next, or null while the ring is full.
    Block* back() noexcept {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) >= blocks_.size()) return nullptr;
        return &blocks_[tail % blocks_.size()];
    }
    // The block after back()'s, to ask for its memory ahead (it may still
    // be the writer's: only its address is used).
    const Block& following() const noexcept {
        return blocks_[(tail_.load(std::memory_order_relaxed) + 1) % blocks_.size()];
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
    std::vector<int64_t> sampleBytes_;
    std::vector<int64_t> slotOffsets_;
    int64_t blockFrames_;
    int64_t blockBytes_ = 0;
    std::vector<uint8_t> bytes_;
    std::vector<Block> blocks_;
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
};

} // namespace vh
