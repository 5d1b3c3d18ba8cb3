#include "triggers/drum_detector.hpp"

#include <cmath>
#include <numbers>

#include "support/rounding.hpp"
#include "triggers/edges.hpp"
#include "triggers/level_scale.hpp"

namespace vh {

namespace {

// Fixed parts of the design, chosen by measurement on synthesized kits
// (bench/onset_eval): a sub-block of about 1/3 ms, the crossover of the low
// band, the short-term energy window, how far back the tail is taken (past
// the attack of a hit, so a hit does not rise above itself), and how much
// faster the high bands' tail falls than the low ones'.
constexpr double kSubBlockMs = 1.0 / 3.0;
constexpr double kCrossoverHz = 200;
constexpr double kWindowMs = 1;
constexpr double kLookNearMs = 3;
constexpr double kHighHoldShare = 0.4; // the high bands' tail falls this much faster
constexpr double kFullReleaseMs = 10;
// A hit may also stand out in one band alone, by this many margins: a soft
// hit's click over a loud tail that has kept the other bands.
constexpr double kOneBandMargins = 2;
// The longest sub-block, in samples (1/3 ms at 192 kHz), and how many of the
// latest samples show what rang before an attack for the velocity's rise.
constexpr int64_t kMaxSubFrames = 64;
constexpr int64_t kBeforeSpan = 128;
// An attack's first sample outgrows the steps before it this many times, or
// their level this many times.
constexpr double kStepJump = 3;
constexpr double kLevelJump = 2;

int64_t subBlocks(double ms, double subMs) {
    const int64_t n = roundToInt64(ms / subMs);
    return n < 0 ? 0 : n;
}

} // namespace

void drumDetector::setup(const drumSettings& s, int64_t rate, double threshold) {
    const double r = rate < 1 ? 1.0 : static_cast<double>(rate);
    subFrames_ = roundToInt64(r * kSubBlockMs / 1000);
    if (subFrames_ < 1) subFrames_ = 1;
    if (subFrames_ > kMaxSubFrames) subFrames_ = kMaxSubFrames;
    const double subMs = static_cast<double>(subFrames_) / r * 1000;

    lowA_ = 1 - std::exp(-2 * std::numbers::pi * kCrossoverHz / r);
    fullRel_ = std::exp(-subMs / kFullReleaseMs);
    // Each band's energy ratio counts, clamped at 1 from below: their
    // product must reach the margin (in dB of energy) times the bands.
    riseNeeded_ = std::pow(10.0, s.MarginDb * kBands / 10);
    bandRiseNeeded_ = std::pow(10.0, s.MarginDb * kOneBandMargins / 10);
    thresholdAmp_ = levelAmplitude(threshold);
    releaseAmp_ = levelAmplitude(releaseLevel(threshold));

    auto subs = [&](double ms) {
        int64_t n = subBlocks(ms, subMs);
        if (n < 1) n = 1;
        if (n > kHistory - 1) n = kHistory - 1;
        return static_cast<int>(n);
    };
    for (int b = 0; b < kBands; ++b)
        holdFall_[b] = std::exp(-subMs / (b < 2 ? s.DecayMs : s.DecayMs * kHighHoldShare));
    window_ = subs(kWindowMs);
    lookNear_ = subs(kLookNearMs);
    if (lookNear_ < window_) lookNear_ = window_;
    // Energies below the threshold's, 20 dB down, count as that floor; the
    // difference bands are scaled alike, which is near enough for a floor.
    const double floor =
        thresholdAmp_ * thresholdAmp_ * static_cast<double>(subFrames_ * window_) * 0.01;
    for (double& f : floor_) f = floor;
    maskSubs_ = subBlocks(s.MaskMs, subMs);
    scanFrames_ = roundToInt64(s.ScanMs * r / 1000);
    if (scanFrames_ < 1) scanFrames_ = 1;
    topDb_ = s.TopDb;
    // A trigger that was on stays so: its release edge comes once the new
    // envelope has fallen.
    const bool wasOn = on_;
    reset();
    on_ = wasOn;
}

void drumDetector::reset() {
    low_ = 0;
    prev_ = 0;
    prevD_ = 0;
    prevDD_ = 0;
    peakFull_ = 0;
    inSub_ = 0;
    envFull_ = 0;
    for (int b = 0; b < kBands; ++b) {
        acc_[b] = 0;
        for (int k = 0; k < kHistory; ++k) sub_[k][b] = short_[k][b] = hold_[k][b] = 0;
    }
    head_ = 0;
    sinceHit_ = int64_t{1} << 40;
    scanning_ = false;
    scanLeft_ = 0;
    buffersScanned_ = 0;
    recentPos_ = 0;
    for (double& v : recent_) v = 0;
    velocityPeak_ = 0;
    fired_ = false;
    on_ = false;
    rises_ = 0;
    riseAt_ = 0;
    sinceRise_ = 0;
    before_ = 0;
}

void drumDetector::feed(const double* y, int64_t n) noexcept {
    const double lowA = lowA_;
    double low = low_, prev = prev_, prevD = prevD_, prevDD = prevDD_;
    double e0 = acc_[0], e1 = acc_[1], e2 = acc_[2], e3 = acc_[3];
    double pf = peakFull_;
    double sr = sinceRise_;
    for (int64_t j = 0; j < n;) {
        // Up to the end of the sub-block, in one tight run.
        const int64_t left = subFrames_ - inSub_;
        const int64_t run = n - j < left ? n - j : left;
        for (int64_t end = j + run; j < end; ++j) {
            const double x = y[j];
            low = low + (x - low) * lowA;
            const double d = x - prev;
            const double dd = d - prevD;
            const double ddd = dd - prevDD;
            prev = x;
            prevD = d;
            prevDD = dd;
            e0 += low * low;
            e1 += x * x;
            e2 += d * d;
            e3 += ddd * ddd;
            const double a = std::fabs(x);
            if (a > pf) pf = a;
            if (a > sr) sr = a;
            recent_[recentPos_++ & (kRecent - 1)] = x;
        }
        if (scanning_) {
            // The velocity scan, to the sample.
            for (int64_t k = j - run; k < j && scanning_; ++k) {
                const double a = std::fabs(y[k]);
                if (a > velocityPeak_) velocityPeak_ = a;
                if (--scanLeft_ <= 0) finishScan();
            }
        }
        inSub_ += run;
        if (inSub_ == subFrames_) {
            acc_[0] = e0;
            acc_[1] = e1;
            acc_[2] = e2;
            acc_[3] = e3;
            peakFull_ = pf;
            sinceRise_ = sr;
            subBlockEnd(); // a rise starts sinceRise_ afresh
            sr = sinceRise_;
            e0 = e1 = e2 = e3 = pf = 0;
            inSub_ = 0;
        }
    }
    // A sample that is not finite would poison the running values for good.
    const bool finite = std::isfinite(low) && std::isfinite(prev) && std::isfinite(prevD) &&
                        std::isfinite(e0 + e1 + e2 + e3);
    low_ = finite ? low : 0;
    prev_ = finite ? prev : 0;
    prevD_ = finite ? prevD : 0;
    prevDD_ = finite ? prevDD : 0;
    acc_[0] = finite ? e0 : 0;
    acc_[1] = finite ? e1 : 0;
    acc_[2] = finite ? e2 : 0;
    acc_[3] = finite ? e3 : 0;
    peakFull_ = pf;
    sinceRise_ = sr;
}

void drumDetector::finishScan() noexcept {
    scanning_ = false;
    fired_ = true;
}

void drumDetector::subBlockEnd() noexcept {
    head_ = (head_ + 1) & (kHistory - 1);
    // Band by band as written, the four bands of a sub-block side by side
    // in memory so that the loops over them run in vectors.
    double* const e = sub_[head_];
    // A not-a-number energy is taken as none.
    for (int b = 0; b < kBands; ++b) e[b] = acc_[b] == acc_[b] ? acc_[b] : 0;
    double sum[kBands] = {0, 0, 0, 0};
    for (int k = 0; k < window_; ++k) {
        const double* const row = sub_[(head_ - k) & (kHistory - 1)];
        for (int b = 0; b < kBands; ++b) sum[b] += row[b];
    }
    // The tail: the short-term energy held at its peaks, falling slowly
    // enough to ride over the troughs of a kick's or a tom's cycle.
    const double* const before = hold_[(head_ - 1) & (kHistory - 1)];
    for (int b = 0; b < kBands; ++b) {
        short_[head_][b] = sum[b];
        const double held = before[b] * holdFall_[b];
        hold_[head_][b] = sum[b] > held ? sum[b] : held;
    }
    const double heldFull = envFull_ * fullRel_;
    envFull_ = peakFull_ > heldFull ? peakFull_ : heldFull;
    ++sinceHit_;

    if (scanning_) return;
    if (sinceHit_ < maskSubs_ || !(envFull_ >= thresholdAmp_)) return;
    // How far each band stands above its own tail as it was a few ms ago;
    // the product of those rises, each at least 1, so that a hit rising in
    // most bands wins over a tail wobbling in one.
    double above = 1, below = 1; // the product is above / below, without a division
    bool oneBand = false;
    int steepest = 0; // the band that rose most, and its tail
    double steepestNow = 0, steepestRef = 1;
    for (int b = 0; b < kBands; ++b) {
        double ref = hold_[(head_ - lookNear_) & (kHistory - 1)][b];
        if (floor_[b] > ref) ref = floor_[b];
        const double now = short_[head_][b];
        above *= now > ref ? now : ref;
        below *= ref;
        oneBand = oneBand || now >= bandRiseNeeded_ * ref;
        if (now * steepestRef > steepestNow * ref) {
            steepest = b;
            steepestNow = now;
            steepestRef = ref;
        }
    }
    if (oneBand || above >= riseNeeded_ * below) {
        riseBack_ = riseStart(steepest, steepestRef);
        startScan();
    }
}

int drumDetector::riseStart(int band, double tail) const noexcept {
    // The hit's start: back from now through the sub-blocks whose energy
    // stands above the tail as it was before the rise (its held energy,
    // spread over the window's sub-blocks), to the first of them.
    const double level = tail / window_;
    int back = 0;
    while (back < kHistory - 2 && sub_[(head_ - back - 1) & (kHistory - 1)][band] > level) ++back;
    return back;
}

uint64_t drumDetector::startSample(int back) const noexcept {
    // From two sub-blocks before the rise's first one up to now, the first
    // sample that outgrows every one of the 1/3 ms or so before it, or whose
    // step from the one before outgrows theirs: a tail, or the noise, stays
    // alike from one moment to the next; an attack jumps out of it, in its
    // level (a tom over a snare's rattle) or in its highs (a click over a
    // kick's boom).
    // As far back as the samples kept reach, the one before included.
    const int64_t kept = kRecent / subFrames_ - 5;
    const int64_t subs = (back < kept ? back : kept) + 3;
    const uint64_t sub = static_cast<uint64_t>(subFrames_);
    const uint64_t from = recentPos_ - static_cast<uint64_t>(subs) * sub;
    auto at = [&](uint64_t k) { return recent_[k & (kRecent - 1)]; };
    double stepBefore = 0, levelBefore = 0; // the largest of the sub-block before
    for (uint64_t k = from - sub; k < from; ++k) {
        stepBefore = std::fmax(stepBefore, std::fabs(at(k) - at(k - 1)));
        levelBefore = std::fmax(levelBefore, std::fabs(at(k)));
    }
    // An attack stays out for more than a sample; a click of the noise does
    // not: two of the four samples from k on (as many as there are yet)
    // outgrow what came before.
    auto jumps = [&](uint64_t k, double step, double level) {
        int out = 0, seen = 0;
        for (uint64_t m = k; m < k + 4 && m < recentPos_; ++m, ++seen)
            out += std::fabs(at(m) - at(m - 1)) > kStepJump * step ||
                   std::fabs(at(m)) > kLevelJump * level;
        return out >= (seen < 2 ? seen : 2);
    };
    for (uint64_t begin = from; begin < recentPos_; begin += sub) {
        // Over the sub-block before and this one so far.
        double step = stepBefore, level = levelBefore;
        double ownStep = 0, ownLevel = 0;
        for (uint64_t k = begin; k < begin + sub; ++k) {
            const double s = std::fabs(at(k) - at(k - 1));
            const double a = std::fabs(at(k));
            if (jumps(k, step, level)) return k;
            step = std::fmax(step, s);
            level = std::fmax(level, a);
            ownStep = std::fmax(ownStep, s);
            ownLevel = std::fmax(ownLevel, a);
        }
        stepBefore = ownStep;
        levelBefore = ownLevel;
    }
    return kNoStart;
}

void drumDetector::startScan() noexcept {
    sinceHit_ = 0;
    buffersScanned_ = 0;
    // The scan starts where the attack does, to the sample, so that equal
    // hits get equal velocities wherever they fall in a sub-block: the first
    // sample of the last two sub-blocks that reaches half their peak.
    const int64_t span = 2 * subFrames_;
    const uint64_t first = recentPos_ - static_cast<uint64_t>(span);
    double top = 0;
    for (int64_t k = 0; k < span; ++k) {
        const double v = std::fabs(recent_[(first + k) & (kRecent - 1)]);
        if (v > top) top = v;
    }
    int64_t start = 0;
    while (start < span && !(std::fabs(recent_[(first + start) & (kRecent - 1)]) >= top * 0.5))
        ++start;
    // The hit began where the attack left what rang before it; failing
    // that, at the start of the sub-block where its rise began.
    const uint64_t jump = startSample(riseBack_);
    const int64_t began = jump != kNoStart
                              ? static_cast<int64_t>(jump)
                              : static_cast<int64_t>(recentPos_) - (riseBack_ + 1) * subFrames_;
    hitAt_ = static_cast<uint64_t>(began < 0 ? 0 : began); // a hit right after the reset
    ++rises_;
    riseAt_ = first + static_cast<uint64_t>(start);
    velocityPeak_ = 0;
    int64_t k = start;
    for (; k < span && k - start < scanFrames_; ++k) {
        const double v = std::fabs(recent_[(first + k) & (kRecent - 1)]);
        if (v > velocityPeak_) velocityPeak_ = v;
    }
    scanLeft_ = scanFrames_ - (k - start);
    sinceRise_ = 0;
    for (int64_t m = start; m < span; ++m) {
        const double v = std::fabs(recent_[(first + m) & (kRecent - 1)]);
        if (v > sinceRise_) sinceRise_ = v;
    }
    // What rang before the attack, over the rest of the recent samples but
    // the sub-block before its start (the attack's own ramp): a rise over a
    // loud tail is the part of the peak above it.
    before_ = 0;
    for (int64_t m = start - (kBeforeSpan - span); m < start - subFrames_; ++m) {
        const double v = std::fabs(recent_[(first + static_cast<uint64_t>(m)) & (kRecent - 1)]);
        if (v > before_) before_ = v;
    }
    if (scanLeft_ <= 0) {
        fired_ = true;
    } else {
        scanning_ = true;
    }
}

drumDetector::Outcome drumDetector::endBuffer() noexcept {
    // The velocity may not wait past the buffer after the one with the rise.
    if (scanning_ && ++buffersScanned_ >= 2) finishScan();
    Outcome o;
    if (fired_) {
        fired_ = false;
        on_ = true;
        o.edge = EdgeOnset;
        o.level = roundToInt32(levelCurve(velocityPeak_, velocityPeak_));
        o.back = static_cast<int64_t>(recentPos_ - hitAt_);
        o.level = roundToInt32(levelCurve(velocityPeak_, velocityPeak_, topDb_));
        o.peak = velocityPeak_;
        // The rise as far as it is known now, the end of the buffer.
        const double top = sinceRise_ > velocityPeak_ ? sinceRise_ : velocityPeak_;
        o.rise = top > before_ ? top - before_ : 0;
    } else if (on_ && !scanning_ && !(envFull_ > releaseAmp_)) {
        on_ = false;
        o.edge = EdgeRelease;
    }
    o.on = on_;
    return o;
}

} // namespace vh
