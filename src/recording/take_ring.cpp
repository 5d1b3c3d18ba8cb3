#include "recording/take_ring.hpp"

namespace vh {

TakeRing::TakeRing(int64_t channels, int64_t blockFrames, int64_t blocks)
    : channels_(channels > 0 ? channels : 1), blockFrames_(blockFrames > 0 ? blockFrames : 1) {
    const int64_t count = blocks > 1 ? blocks : 2;
    const int64_t perBlock = channels_ * blockFrames_;
    words_.assign(static_cast<size_t>(count * perBlock), 0);
    blocks_.resize(static_cast<size_t>(count));
    for (int64_t b = 0; b < count; ++b)
        blocks_[static_cast<size_t>(b)].words = words_.data() + b * perBlock;
}

} // namespace vh
