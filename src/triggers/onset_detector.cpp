#include "triggers/onset_detector.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"
#include "triggers/trigger.hpp"

namespace vh {

namespace {

constexpr double kLog10OfE = 0.4342944819032518;
constexpr double kSilenceFloor = 1e-7; // -140 dB
constexpr double kReleaseGap = 6;      // release this far below the threshold
constexpr double kRetriggerRise = 8;   // a retrigger must rise this far above the valley

// Samples are converted a chunk at a time into this many doubles on the
// stack, so the codec decides the format once per chunk, not per sample.
constexpr int64_t kChunkFrames = 128;

struct BlockMeasure {
    double peak = 0;
    double sum = 0; // sum of squares
};

// Runs the two filter stages over one buffer, sample by sample, and
// measures the filtered block. The filter state is kept in locals for the
// loop and written back at the end. In drum mode each filtered chunk is
// also fed to the drum detector.
template <bool kDrum>
BlockMeasure filterBlock(bandFilter& f, uintptr_t buffer, int32_t code, int64_t frames,
                         drumDetector* drum) {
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
    f.hpPrevIn[0] = hpIn0;
    f.hpPrevOut[0] = hpOut0;
    f.lpOut[0] = lp0;
    f.hpPrevIn[1] = hpIn1;
    f.hpPrevOut[1] = hpOut1;
    f.lpOut[1] = lp1;
    return {peak, sum};
}

int64_t addSaturating(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Entry of buffers/sampleTypes holding driver input InputChannel - 1, or -1
// when that input is not among the opened ones.
int64_t inputEntry(const host& h, int64_t inputChannel) {
    int64_t k;
    if (__builtin_sub_overflow(inputChannel, h.firstChannel, &k)) return -1;
    if (__builtin_sub_overflow(k, int64_t{1}, &k)) return -1;
    if (k < 0 || k >= h.inputChannels) return -1;
    if (static_cast<uint64_t>(k) >= h.buffers.size() ||
        static_cast<uint64_t>(k) >= h.sampleTypes.size())
        return -1;
    return k;
}

void detectStep(host& h, int i, trigger& t, uintptr_t index) {
    if (!t.Enabled) {
        h.levels[i].store(0, std::memory_order_release);
        h.ons[i].store(0, std::memory_order_release);
        return;
    }
    const int64_t k = inputEntry(h, t.InputChannel);
    if (k < 0) {
        h.levels[i].store(0, std::memory_order_release);
        h.ons[i].store(0, std::memory_order_release);
        return;
    }
    const asioBufferInfo& b = h.buffers[static_cast<size_t>(k)];
    const uintptr_t p = index == 1 ? b.Buffer1 : b.Buffer0;
    if (p == 0) return; // no address this time: nothing moves
    const int32_t code = h.sampleTypes[static_cast<size_t>(k)];

    const int64_t frames = h.actualBuffer;
    const bool drumMode = t.Mode == ModeDrum;
    const BlockMeasure m = drumMode ? filterBlock<true>(t.Filter, p, code, frames, &t.DrumState)
                                    : filterBlock<false>(t.Filter, p, code, frames, nullptr);
    const double n = frames > 0 ? static_cast<double>(frames) : 1.0;
    const double rms = std::sqrt(m.sum / n);
    const double level = levelCurve(rms, m.peak);
    h.levels[i].store(roundToInt32(level), std::memory_order_release);

    if (drumMode) {
        // The onset's level is its velocity, handed over with the edge; the
        // retrigger interval plays no part.
        const drumDetector::Outcome o = t.DrumState.endBuffer();
        t.On = o.on;
        h.ons[i].store(t.On ? 1 : 0, std::memory_order_release);
        if (o.edge != 0) {
            h.edgeLevels[i].store(o.edge == EdgeOnset ? o.level + 1 : 0, std::memory_order_release);
            h.edges[i].store(o.edge, std::memory_order_release);
            h.signal();
        }
        return;
    }

    const int64_t retrig = retriggerFrames(t.RetrigMs, h.sampleRate);
    t.FramesSinceFire = addSaturating(t.FramesSinceFire, frames);
    const int32_t edge = advanceTrigger(t, level, retrig);

    h.ons[i].store(t.On ? 1 : 0, std::memory_order_release);
    if (edge != 0) {
        h.edges[i].store(edge, std::memory_order_release);
        h.signal();
    }
}

} // namespace

double levelCurve(double rms, double peak) {
    double v = 0.72 * rms + 0.28 * peak;
    if (v < kSilenceFloor) v = kSilenceFloor; // not-a-number stays so
    const double dB = 20 * (std::log(v) * kLog10OfE);
    const double level = (dB + 60) / 54 * 100;
    if (level < 0) return 0;
    if (level > 100) return 100;
    return level;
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
    const double gap = t.Threshold - kReleaseGap;
    const double release = gap > 0 ? gap : 0;
    if (level <= release) {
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

void host::detectLocked(uintptr_t index) {
    const size_t count = std::min(triggers.size(), static_cast<size_t>(kTriggerSlots));
    for (size_t i = 0; i < count; ++i) detectStep(*this, static_cast<int>(i), triggers[i], index);
}

} // namespace vh
