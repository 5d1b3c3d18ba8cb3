#include "triggers/onset_detector.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"
#include "triggers/level_scale.hpp"
#include "triggers/trigger.hpp"

namespace vh {

namespace {

constexpr double kRetriggerRise = 8; // a retrigger must rise this far above the valley

// Samples are converted a chunk at a time into this many doubles on the
// stack, so the codec decides the format once per chunk, not per sample.
constexpr int64_t kChunkFrames = 128;

// Filter state this small is taken as zero. A decaying recursive filter
// otherwise creeps into subnormal numbers after a hit and stays there on
// digital silence (the low-pass step rounds back to the same value), where
// every operation can cost many times a normal one. Far below anything the
// level scale sees (-140 dB is 1e-7).
constexpr double kFlushBound = 1e-30;

inline double flushed(double v) {
    return std::fabs(v) < kFlushBound ? 0.0 : v;
}

// Runs the two filter stages over one buffer, sample by sample, and
// measures the filtered block. The filter state is kept in locals for the
// loop and written back at the end. In drum mode each filtered chunk also
// goes to the drum detector; the level mode's instance is the loop alone.
template <bool kDrum>
BlockMeasure filterBlockOf(bandFilter& f, uintptr_t buffer, int32_t code, int64_t frames,
                           drumDetector* drum) noexcept {
    const double hpA = f.hpAlpha;
    const double lpA = f.lpAlpha;
    double hpIn0 = f.hpPrevIn[0], hpOut0 = f.hpPrevOut[0], lp0 = f.lpOut[0];
    double hpIn1 = f.hpPrevIn[1], hpOut1 = f.hpPrevOut[1], lp1 = f.lpOut[1];
    double peak = 0;
    double sum = 0;

    double chunk[kChunkFrames];
    for (int64_t done = 0; done < frames;) {
        const int64_t count = std::min(kChunkFrames, frames - done);
        readSamples(reinterpret_cast<const void*>(buffer), code, chunk, count, done);
        for (int64_t j = 0; j < count; ++j) {
            double x = chunk[j];
            double h = (hpOut0 + x - hpIn0) * hpA;
            hpIn0 = x;
            hpOut0 = h;
            double y = lp0 + (h - lp0) * lpA;
            lp0 = y;
            x = y;
            h = (hpOut1 + x - hpIn1) * hpA;
            hpIn1 = x;
            hpOut1 = h;
            y = lp1 + (h - lp1) * lpA;
            lp1 = y;
            x = y;
            const double a = std::fabs(x);
            if (a > peak) peak = a;
            sum = sum + x * x;
            if constexpr (kDrum) chunk[j] = x;
        }
        if constexpr (kDrum) drum->feed(chunk, count);
        done += count;
    }

    // A sample that is infinite or not a number would leave the recursive
    // state poisoned for good; that block's level is lost either way, but
    // the next block starts clean.
    if (!(std::isfinite(hpIn0) && std::isfinite(hpOut0) && std::isfinite(lp0) &&
          std::isfinite(hpIn1) && std::isfinite(hpOut1) && std::isfinite(lp1))) {
        hpIn0 = hpOut0 = lp0 = hpIn1 = hpOut1 = lp1 = 0;
    }
    hpIn0 = flushed(hpIn0);
    hpOut0 = flushed(hpOut0);
    lp0 = flushed(lp0);
    hpIn1 = flushed(hpIn1);
    hpOut1 = flushed(hpOut1);
    lp1 = flushed(lp1);
    f.hpPrevIn[0] = hpIn0;
    f.hpPrevOut[0] = hpOut0;
    f.lpOut[0] = lp0;
    f.hpPrevIn[1] = hpIn1;
    f.hpPrevOut[1] = hpOut1;
    f.lpOut[1] = lp1;
    return {peak, sum};
}

} // namespace

BlockMeasure filterBlock(bandFilter& f, uintptr_t buffer, int32_t code, int64_t frames) noexcept {
    return filterBlockOf<false>(f, buffer, code, frames, nullptr);
}

BlockMeasure filterBlock(bandFilter& f, uintptr_t buffer, int32_t code, int64_t frames,
                         drumDetector* drum) noexcept {
    return filterBlockOf<true>(f, buffer, code, frames, drum);
}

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
    if (level <= releaseLevel(t.Threshold)) {
        t.On = false;
        t.Valley = level;
        return EdgeRelease;
    }
    if (level < t.Valley) t.Valley = level;
    if (t.FramesSinceFire >= retrigFrames && level >= t.Threshold &&
        level - t.Valley >= kRetriggerRise) {
        t.FramesSinceFire = 0;
        t.Valley = level;
        return EdgeRetrigger;
    }
    return 0;
}

} // namespace vh
