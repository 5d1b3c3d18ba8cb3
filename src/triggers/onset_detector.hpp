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

// One trigger's buffer for filterBlocks: its filter, its samples (scale
// -1..+1) and, in drum mode, its detector, which is handed the filtered
// samples; the measure of the filtered block comes back.
struct FilterJob {
    bandFilter* filter = nullptr;
    const double* samples = nullptr;
    drumDetector* drum = nullptr; // null in level mode
    BlockMeasure measure;
};

// Runs both filter stages over one buffer of `frames` samples per job and
// measures each filtered block; several jobs side by side, each with the
// results it would have alone. State that is not finite afterwards starts
// again from zero; state below a tiny bound is flushed to zero.
void filterBlocks(FilterJob* jobs, int count, int64_t frames) noexcept;

// Shortest distance in frames between two firings: RetrigMs / 1000 * rate,
// rounded half away from zero and saturating, at least 1.
int64_t retriggerFrames(int64_t retrigMs, int64_t sampleRate);

// Moves the on/off state with one block's unrounded level. FramesSinceFire
// must already include the block. Returns the edge code, or 0 for none.
int32_t advanceTrigger(trigger& t, double level, int64_t retrigFrames);

} // namespace vh
