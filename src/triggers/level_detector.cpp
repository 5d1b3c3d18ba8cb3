/*
 * Turns each block's level into at most one onset, retrigger or release edge, keeping its state in
 * the caller's trigger between blocks.
 */
#include "triggers/level_detector.hpp"

#include "support/rounding.hpp"
#include "triggers/level_scale.hpp"

namespace vh {

namespace {
constexpr double kRetriggerRise = 8; // a retrigger must rise this far above the valley
} // namespace

int64_t retriggerFrames(int64_t retrigMs, int64_t sampleRate) {
    const double frames = static_cast<double>(retrigMs) / 1000 * static_cast<double>(sampleRate);
    const int64_t rounded = roundToInt64(frames);
    return rounded < 1 ? 1 : rounded;
}

int32_t advanceTrigger(trigger& t, double level, int64_t retrigFrames) {
    if (!t.On) {
        if (level >= t.Threshold && t.FramesSinceFire >= retrigFrames) {
            t.On = true;
            t.FramesSinceFire = 0;
            t.Valley = level;
            return EdgeOnset;
        }
        return 0;
    }
    // Release is tested before retrigger and ignores the firing distance, so a short hit can still
    // let go early.
    if (level <= releaseLevel(t.Threshold)) {
        t.On = false;
        t.Valley = level;
        return EdgeRelease;
    }
    if (level < t.Valley) t.Valley = level;
    // With threshold 50, a dip to 45 stays on (release is at 44), and a rise to 53 then fires
    // again.
    if (t.FramesSinceFire >= retrigFrames && level >= t.Threshold &&
        level - t.Valley >= kRetriggerRise) {
        t.FramesSinceFire = 0;
        t.Valley = level;
        return EdgeRetrigger;
    }
    return 0;
}

} // namespace vh
