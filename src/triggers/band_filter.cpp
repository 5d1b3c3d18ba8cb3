#include "triggers/band_filter.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/band_filter_lanes.hpp"
#include "support/rounding.hpp"
#include "triggers/level_scale.hpp"

namespace vh {

namespace {

// A drum-mode detector is handed the filtered samples this many at a time,
// from a chunk on the stack.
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

// One filter's state while a block runs through it, held in locals: the two
// stages and the block's measure.
struct FilterRun {
    double hpA, lpA;
    double hpIn0, hpOut0, lp0, hpIn1, hpOut1, lp1;
    double peak = 0;
    double sum = 0; // of squares

    void load(const bandFilter& f) {
        hpA = f.hpAlpha;
        lpA = f.lpAlpha;
        hpIn0 = f.hpPrevIn[0], hpOut0 = f.hpPrevOut[0], lp0 = f.lpOut[0];
        hpIn1 = f.hpPrevIn[1], hpOut1 = f.hpPrevOut[1], lp1 = f.lpOut[1];
    }

    // One sample through both stages, measured; returns the filtered value.
    double step(double x) {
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
        return x;
    }

    dsp::FilterLane lane() const {
        return {hpA, lpA, {hpIn0, hpIn1}, {hpOut0, hpOut1}, {lp0, lp1}, peak, sum};
    }
    void take(const dsp::FilterLane& l) {
        hpIn0 = l.hpIn[0], hpOut0 = l.hpOut[0], lp0 = l.lp[0];
        hpIn1 = l.hpIn[1], hpOut1 = l.hpOut[1], lp1 = l.lp[1];
        peak = l.peak;
        sum = l.sum;
    }

    BlockMeasure store(bandFilter& f) {
        // A sample that is infinite or not a number would leave the
        // recursive state poisoned for good; that block's level is lost
        // either way, but the next block starts clean.
        if (!(std::isfinite(hpIn0) && std::isfinite(hpOut0) && std::isfinite(lp0) &&
              std::isfinite(hpIn1) && std::isfinite(hpOut1) && std::isfinite(lp1))) {
            hpIn0 = hpOut0 = lp0 = hpIn1 = hpOut1 = lp1 = 0;
        }
        f.hpPrevIn[0] = flushed(hpIn0);
        f.hpPrevOut[0] = flushed(hpOut0);
        f.lpOut[0] = flushed(lp0);
        f.hpPrevIn[1] = flushed(hpIn1);
        f.hpPrevOut[1] = flushed(hpOut1);
        f.lpOut[1] = flushed(lp1);
        return {peak, sum};
    }
};

// Lanes jobs at once, sample by sample. Each filter's recursion is a chain
// of dependent operations that keeps the processor waiting; the chains of
// several filters side by side overlap. Each lane gets exactly the
// operations it would get alone. The drum-mode detectors are handed their
// filtered samples a chunk at a time.
template <int Lanes> void filterLanes(FilterJob* jobs, int64_t frames) noexcept {
    FilterRun run[Lanes];
    const double* in[Lanes];
    bool drums = false;
    for (int l = 0; l < Lanes; ++l) {
        run[l].load(*jobs[l].filter);
        in[l] = jobs[l].samples;
        drums = drums || jobs[l].drum != nullptr;
    }
    double chunk[Lanes][kChunkFrames];
    for (int64_t done = 0; done < frames;) {
        const int64_t count = std::min(kChunkFrames, frames - done);
        for (int64_t j = 0; j < count; ++j)
            for (int l = 0; l < Lanes; ++l) chunk[l][j] = run[l].step(in[l][done + j]);
        if (drums)
            for (int l = 0; l < Lanes; ++l)
                if (jobs[l].drum != nullptr) jobs[l].drum->feed(chunk[l], count);
        done += count;
    }
    for (int l = 0; l < Lanes; ++l) jobs[l].measure = run[l].store(*jobs[l].filter);
}

#if defined(__SSE2__)
// Two jobs in the two halves of SSE2 vectors, each half with exactly the
// operations FilterRun::step gives it (the larger of a and peak is taken as
// step takes it: max_pd gives its second operand unless the first is
// larger). The filtered samples are kept for the drum-mode detectors only
// when there is one.
template <bool kKeep> void filterPair(FilterJob* jobs, int64_t frames) noexcept {
    FilterRun r[2];
    r[0].load(*jobs[0].filter);
    r[1].load(*jobs[1].filter);
    const auto both = [&](double FilterRun::*m) { return _mm_set_pd(r[1].*m, r[0].*m); };
    const __m128d hpA = both(&FilterRun::hpA), lpA = both(&FilterRun::lpA);
    __m128d hpIn0 = both(&FilterRun::hpIn0), hpOut0 = both(&FilterRun::hpOut0);
    __m128d lp0 = both(&FilterRun::lp0), hpIn1 = both(&FilterRun::hpIn1);
    __m128d hpOut1 = both(&FilterRun::hpOut1), lp1 = both(&FilterRun::lp1);
    __m128d peak = _mm_setzero_pd(), sum = _mm_setzero_pd();
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX)); // clears the sign
    const double* in0 = jobs[0].samples;
    const double* in1 = jobs[1].samples;

    double chunk[2][kChunkFrames];
    for (int64_t done = 0; done < frames;) {
        const int64_t count = std::min(kChunkFrames, frames - done);
        for (int64_t j = 0; j < count; ++j) {
            __m128d x = _mm_loadh_pd(_mm_load_sd(in0 + done + j), in1 + done + j);
            __m128d h = _mm_mul_pd(_mm_sub_pd(_mm_add_pd(hpOut0, x), hpIn0), hpA);
            hpIn0 = x;
            hpOut0 = h;
            __m128d y = _mm_add_pd(lp0, _mm_mul_pd(_mm_sub_pd(h, lp0), lpA));
            lp0 = y;
            x = y;
            h = _mm_mul_pd(_mm_sub_pd(_mm_add_pd(hpOut1, x), hpIn1), hpA);
            hpIn1 = x;
            hpOut1 = h;
            y = _mm_add_pd(lp1, _mm_mul_pd(_mm_sub_pd(h, lp1), lpA));
            lp1 = y;
            x = y;
            peak = _mm_max_pd(_mm_and_pd(x, magnitude), peak);
            sum = _mm_add_pd(sum, _mm_mul_pd(x, x));
            if constexpr (kKeep) {
                _mm_storel_pd(&chunk[0][j], x);
                _mm_storeh_pd(&chunk[1][j], x);
            }
        }
        if constexpr (kKeep)
            for (int l = 0; l < 2; ++l)
                if (jobs[l].drum != nullptr) jobs[l].drum->feed(chunk[l], count);
        done += count;
    }
    const auto back = [&](double FilterRun::*m, __m128d v) {
        _mm_storel_pd(&(r[0].*m), v);
        _mm_storeh_pd(&(r[1].*m), v);
    };
    back(&FilterRun::hpIn0, hpIn0);
    back(&FilterRun::hpOut0, hpOut0);
    back(&FilterRun::lp0, lp0);
    back(&FilterRun::hpIn1, hpIn1);
    back(&FilterRun::hpOut1, hpOut1);
    back(&FilterRun::lp1, lp1);
    back(&FilterRun::peak, peak);
    back(&FilterRun::sum, sum);
    jobs[0].measure = r[0].store(*jobs[0].filter);
    jobs[1].measure = r[1].store(*jobs[1].filter);
}
#endif

// Up to 4 * Vectors jobs in the four lanes of AVX2 vectors (the lanes past
// count filter a copy of the first job's samples into scratch state and
// are dropped). The drum-mode detectors are handed their filtered samples a
// chunk at a time.
template <int Vectors> void filterQuads(FilterJob* jobs, int count, int64_t frames) noexcept {
    constexpr int kLanes = 4 * Vectors;
    FilterRun run[kLanes];
    dsp::FilterLane lanes[kLanes];
    const double* in[kLanes];
    bool drums = false;
    for (int l = 0; l < kLanes; ++l) {
        const FilterJob& job = jobs[l < count ? l : 0];
        run[l].load(*job.filter);
        lanes[l] = run[l].lane();
        in[l] = job.samples;
        drums = drums || (l < count && job.drum != nullptr);
    }
    if (!drums) {
        dsp::filterFourLanes(lanes, in, nullptr, Vectors, frames);
    } else {
        double chunk[kLanes][kChunkFrames];
        double* out[kLanes];
        for (int l = 0; l < kLanes; ++l) out[l] = chunk[l];
        const double* at[kLanes];
        for (int64_t done = 0; done < frames;) {
            const int64_t n = std::min(kChunkFrames, frames - done);
            for (int l = 0; l < kLanes; ++l) at[l] = in[l] + done;
            dsp::filterFourLanes(lanes, at, out, Vectors, n);
            for (int l = 0; l < count; ++l)
                if (jobs[l].drum != nullptr) jobs[l].drum->feed(chunk[l], n);
            done += n;
        }
    }
    for (int l = 0; l < count; ++l) {
        run[l].take(lanes[l]);
        jobs[l].measure = run[l].store(*jobs[l].filter);
    }
}

} // namespace

void filterBlocks(FilterJob* jobs, int count, int64_t frames) noexcept {
    int k = 0;
    if (dsp::fourLaneFiltering()) {
        // Eight filters fill two vectors, whose chains overlap; fewer are
        // padded to the next four.
        for (; count - k > 4; k += 8) filterQuads<2>(jobs + k, std::min(count - k, 8), frames);
        if (count - k >= 2) {
            filterQuads<1>(jobs + k, count - k, frames);
            k = count;
        }
    }
#if defined(__SSE2__)
    for (; count - k >= 2; k += 2) {
        if (jobs[k].drum != nullptr || jobs[k + 1].drum != nullptr)
            filterPair<true>(jobs + k, frames);
        else
            filterPair<false>(jobs + k, frames);
    }
#else
    for (; count - k >= 2; k += 2) filterLanes<2>(jobs + k, frames);
#endif
    for (; k < count; ++k) filterLanes<1>(jobs + k, frames);
}

namespace {

// A corner below 1 Hz (or not a number) is taken as 1 Hz, which keeps the
// coefficients finite.
double atLeastOneHz(double f) {
    return f > 1 ? f : 1;
}

} // namespace

void bandFilter::setup(int64_t rate, double lowHz, double highHz) {
    double r = rate < 1 ? 1.0 : static_cast<double>(rate);
    double dt = 1.0 / r;
    double rcHP = 1.0 / (atLeastOneHz(lowHz) * (2 * std::numbers::pi));
    double rcLP = 1.0 / (atLeastOneHz(highHz) * (2 * std::numbers::pi));
    hpAlpha = rcHP / (rcHP + dt);
    lpAlpha = dt / (rcLP + dt);
    for (int s = 0; s < 2; ++s) {
        hpPrevIn[s] = 0;
        hpPrevOut[s] = 0;
        lpOut[s] = 0;
    }
}

} // namespace vh
