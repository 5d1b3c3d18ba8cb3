#include "recording/take_ring.hpp"

namespace vh {

TakeRing::TakeRing(const std::vector<int64_t>& sampleBytes, int64_t blockFrames, int64_t blocks)
    : sampleBytes_(sampleBytes), blockFrames_(blockFrames > 0 ? blockFrames : 1) {
    const int64_t count = blocks > 1 ? blocks : 2;
    // Each slot starts on a 16-byte boundary, so the copies into it and the
    // reads out of it go at full width.
    int64_t perBlock = 0;
    for (int64_t& bytes : sampleBytes_) {
        if (bytes < 0) bytes = 0;
        slotOffsets_.push_back(perBlock);
        perBlock += (bytes * blockFrames_ + 15) / 16 * 16;
    }
    blockBytes_ = perBlock;
    bytes_.assign(static_cast<size_t>(count * perBlock + 16), 0);
    uint8_t* base = bytes_.data();
    base += (16 - reinterpret_cast<uintptr_t>(base) % 16) % 16;
    blocks_.resize(static_cast<size_t>(count));
    for (int64_t b = 0; b < count; ++b) blocks_[static_cast<size_t>(b)].bytes = base + b * perBlock;
}

} // namespace vh
