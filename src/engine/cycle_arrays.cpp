/*
 * Lays all sample arrays in one zeroed block, inputs before outputs, so pointers taken before a
 * new prepare must be fetched again.
 */
#include "engine/cycle_arrays.hpp"

#include <cstdint>

namespace vh {

namespace {
constexpr int64_t kAlignDoubles = 64 / sizeof(double);
} // namespace

void CycleArrays::prepare(int64_t inputs, int64_t outputs, int64_t frames) {
    inputCount_ = inputs > 0 ? inputs : 0;
    outputCount_ = outputs > 0 ? outputs : 0;
    frames_ = frames > 0 ? frames : 0;
    // Rounded up to whole 64-byte steps: 100 frames give a stride of 104.
    stride_ = (frames_ + kAlignDoubles - 1) / kAlignDoubles * kAlignDoubles;
    const int64_t arrays = inputCount_ + outputCount_;
    // The extra kAlignDoubles leave room to move base_ up to the boundary.
    store_.assign(static_cast<size_t>(arrays * stride_ + kAlignDoubles), 0.0);
    const auto address = reinterpret_cast<uintptr_t>(store_.data());
    const uintptr_t aligned = (address + 63) & ~uintptr_t{63};
    base_ = store_.data() + (aligned - address) / sizeof(double);
    inputView_.assign(static_cast<size_t>(inputCount_), nullptr);
    outputArrays_.clear();
    // output() uses base_, stride_ and inputCount_, so they are set first.
    for (int64_t k = 0; k < outputCount_; ++k) outputArrays_.push_back(output(k));
}

} // namespace vh
