#pragma once
// The band filter every trigger runs its input through, in both modes, and
// the measure of each filtered block (peak and energy) the level slots and
// the level detector read.
#include <cstdint>

#include "triggers/drum_detector.hpp"

namespace vh {

// Two identical stages in series, each a one-pole high-pass followed by a
// one-pole low-pass; coefficients shared by both stages.
struct bandFilter {
    double hpAlpha = 0;
    double lpAlpha = 0;
    double hpPrevIn[2] = {0, 0};
    double hpPrevOut[2] = {0, 0};
    double lpOut[2] = {0, 0};

    // Overwrites every field for rate (frames/s) and the two corners (Hz).
    void setup(int64_t rate, double lowHz, double highHz);
};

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

} // namespace vh
