#pragma once
// The level detector's pieces: the band filter over one buffer, the
// retrigger interval and the on/off state machine. The trigger bank's step
// strings them together with the level curve.
#include <cstdint>

#include "triggers/trigger.hpp"

namespace vh {

struct BlockMeasure {
    double peak = 0;
    double sum = 0; // sum of squares
};

// Runs both filter stages over one buffer of `frames` samples of sample
// type `code` and measures the filtered block. State that is not finite
// afterwards starts again from zero; state below a tiny bound is flushed
// to zero.
BlockMeasure filterBlock(bandFilter& f, uintptr_t buffer, int32_t code, int64_t frames) noexcept;
// The same, also handing the filtered samples to a drum-mode detector.
BlockMeasure filterBlock(bandFilter& f, uintptr_t buffer, int32_t code, int64_t frames,
                         drumDetector* drum) noexcept;

// Shortest distance in frames between two firings: RetrigMs / 1000 * rate,
// rounded half away from zero and saturating, at least 1.
int64_t retriggerFrames(int64_t retrigMs, int64_t sampleRate);

// Moves the on/off state with one block's unrounded level. FramesSinceFire
// must already include the block. Returns the edge code, or 0 for none.
int32_t advanceTrigger(trigger& t, double level, int64_t retrigFrames);

} // namespace vh
