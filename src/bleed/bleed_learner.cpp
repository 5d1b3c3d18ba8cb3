/*
 * Turns a calibration recording into a bleed profile in two stages. Onsets found per input are
 * grouped into strikes, each credited to the loudest input, unless the take already brings its hit
 * lists. Hits far enough from other strikes then feed the fits: for a source, their statistics are
 * summed once, and for each other input a lag is located, refined by a wide FIR and fixed by a
 * short least-squares FIR. The residual of that last fit yields the path's remaining share and
 * raises the destination's threshold, so thresholds are computed after the loop over all sources.
 * The frame margins set at the start of the learning keep the later loops' look-back inside the
 * recording.
 */
#include "bleed/bleed_learner.hpp"

#include <algorithm>
#include <cmath>

#include "support/rounding.hpp"
#include "triggers/drum_detector.hpp"

namespace vh {

namespace {

constexpr int kOrder = 16;       // the source's prediction filter, for the lag
constexpr double kLocateMs = 15; // of each hit, looked at for the lag
constexpr double kStrikeMs = 5;  // onsets this close are one strike
constexpr double kNoiseBlockMs = 10;

// Amplitudes at or below 1e-10, and NaN, come out as -200 dB, so silence gives a finite level.
double toDb(double amplitude) {
    return 20 * std::log10(amplitude > 1e-10 ? amplitude : 1e-10);
}

// A level on the default scale for an amplitude (-60 dB -> 0, -6 dB -> 100).
double levelOf(double amplitude) {
    // An amplitude of 0.1 is -20 dB, so (-20 + 60) / 54 * 100 gives about 74.
    const double l = (toDb(amplitude) + 60) / 54 * 100;
    return l < 0 ? 0 : (l > 100 ? 100 : l);
}

// Largest magnitude in [from, to), with the range first cut to the signal. An empty range gives 0,
// so callers may ask for a window that runs past the end.
double peakOf(const std::vector<double>& x, int64_t from, int64_t to) {
    double p = 0;
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(x.size()));
    for (int64_t k = from; k < to; ++k) p = std::fmax(p, std::fabs(x[static_cast<size_t>(k)]));
    return p;
}

// The input's noise: peak and mean square over the silence before the first
// strike, or (too little of it) over its quietest tenth of 10 ms blocks.
struct noise {
    double peak = 0, power = 0;
};
// quietEnd is the count of leading frames known to be silent; 0 forces the block method, since a
// block is at least one frame.
noise noiseOf(const std::vector<double>& x, int64_t quietEnd, int64_t rate) {
    noise r;
    const int64_t block = std::max<int64_t>(1, rate * static_cast<int64_t>(kNoiseBlockMs) / 1000);
    if (quietEnd >= block) {
        double e = 0;
        for (int64_t k = 0; k < quietEnd; ++k)
            e += x[static_cast<size_t>(k)] * x[static_cast<size_t>(k)];
        r.peak = peakOf(x, 0, quietEnd);
        r.power = e / static_cast<double>(quietEnd);
        return r;
    }
    std::vector<std::pair<double, double>> blocks; // peak, power
    // Whole blocks are taken and a shorter tail is dropped. A signal shorter than one block leaves
    // the list empty and the noise at zero.
    for (int64_t b = 0; b + block <= static_cast<int64_t>(x.size()); b += block) {
        double e = 0;
        for (int64_t k = b; k < b + block; ++k)
            e += x[static_cast<size_t>(k)] * x[static_cast<size_t>(k)];
        blocks.push_back({peakOf(x, b, b + block), e / static_cast<double>(block)});
    }
    if (blocks.empty()) return r;
    // Pairs sort by peak first, so the power returned belongs to the block picked by its peak.
    // With 100 blocks index 10 is taken; with fewer than ten it is the quietest block.
    std::sort(blocks.begin(), blocks.end());
    r.peak = blocks[blocks.size() / 10].first;
    r.power = blocks[blocks.size() / 10].second;
    return r;
}

// Solves the symmetric positive system a x = b in place (Cholesky); false
// when it is not positive definite.
bool solve(std::vector<double>& a, std::vector<double>& b, int n) {
    // Row-major n by n. Just the diagonal and the lower triangle are read, and they are
    // overwritten with the factor, so the matrix can't be used again after the call.
    auto A = [&](int i, int j) -> double& { return a[static_cast<size_t>(i * n + j)]; };
    for (int j = 0; j < n; ++j) {
        double d = A(j, j);
        for (int k = 0; k < j; ++k) d -= A(j, k) * A(j, k);
        // Written as a negation so that a NaN pivot fails too. b is still untouched at this point,
        // as the substitutions come after the whole factorization.
        if (!(d > 0)) return false;
        d = std::sqrt(d);
        A(j, j) = d;
        for (int i = j + 1; i < n; ++i) {
            double s = A(i, j);
            for (int k = 0; k < j; ++k) s -= A(i, k) * A(j, k);
            A(i, j) = s / d;
        }
    }
    // Forward substitution with the factor, then backward with its transpose (hence the swapped
    // indices below); b ends up holding the solution.
    for (int i = 0; i < n; ++i) {
        double s = b[static_cast<size_t>(i)];
        for (int k = 0; k < i; ++k) s -= A(i, k) * b[static_cast<size_t>(k)];
        b[static_cast<size_t>(i)] = s / A(i, i);
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = b[static_cast<size_t>(i)];
        for (int k = i + 1; k < n; ++k) s -= A(k, i) * b[static_cast<size_t>(k)];
        b[static_cast<size_t>(i)] = s / A(i, i);
    }
    return true;
}

// The prediction-error filter of the given order from an autocorrelation
// (Levinson-Durbin); a[0] = 1.
std::vector<double> predictionFilter(std::vector<double> r) {
    const int order = static_cast<int>(r.size()) - 1;
    std::vector<double> a(r.size(), 0), prev;
    a[0] = 1;
    r[0] *= 1 + 1e-6; // a floor for a source with nearly no highs
    double err = r[0];
    // A silent source has err = 0, so the loop is skipped and the filter stays {1, 0, ...}, which
    // passes signals unchanged.
    for (int m = 1; m <= order && err > 0; ++m) {
        double acc = r[static_cast<size_t>(m)];
        for (int k = 1; k < m; ++k)
            acc += a[static_cast<size_t>(k)] * r[static_cast<size_t>(m - k)];
        const double k = -acc / err;
        // The update mixes coefficient j with coefficient m - j of the previous order. Working
        // from a copy keeps one from being overwritten before the other is read.
        prev = a;
        for (int j = 1; j < m; ++j)
            a[static_cast<size_t>(j)] =
                prev[static_cast<size_t>(j)] + k * prev[static_cast<size_t>(m - j)];
        a[static_cast<size_t>(m)] = k;
        // What is left of the prediction error: for r = {1, 0.5} the first k is about -0.5 and err
        // drops to about 0.75.
        err *= 1 - k * k;
    }
    return a;
}

} // namespace

// Onsets are gathered over all inputs, sorted by time and cut into strikes. Since strikes are
// handled in time order and don't overlap, each returned list is ascending; an input that wins no
// strike gets an empty one.
std::vector<std::vector<int64_t>>
findCalibrationHits(const std::vector<std::vector<double>>& inputs, int64_t rate) {
    const size_t n = inputs.size();
    std::vector<std::vector<int64_t>> hits(n);
    struct onset {
        int64_t at;
        size_t input;
    };
    std::vector<onset> all;
    constexpr int64_t kBlock = 64;
    for (size_t c = 0; c < n; ++c) {
        const std::vector<double>& x = inputs[c];
        // No hits are known yet, so there is no silence to point at: passing 0 makes the noise
        // come from the quietest blocks.
        const noise q = noiseOf(x, 0, rate);
        const double top = peakOf(x, 0, static_cast<int64_t>(x.size()));
        // Well over the noise, and no lower than 50 dB under the loudest hit.
        const double threshold = std::fmax(4 * q.peak, top * 0.003);
        // A new detector per input, so no state carries over and its count of fed samples is also
        // the frame index in this input.
        drumDetector d;
        d.setup(drumSettings{}, rate, levelOf(threshold));
        for (size_t b = 0; b < x.size(); b += kBlock) {
            const int64_t count = static_cast<int64_t>(std::min<size_t>(kBlock, x.size() - b));
            d.feed(x.data() + b, count);
            const drumDetector::Outcome o = d.endBuffer();
            // Going back o.back frames from the count fed so far turns the outcome into an
            // absolute frame.
            if (o.edge == 1) all.push_back({static_cast<int64_t>(d.samplesFed()) - o.back, c});
        }
    }
    std::sort(all.begin(), all.end(), [](const onset& a, const onset& b) { return a.at < b.at; });
    const int64_t strike = rate * static_cast<int64_t>(kStrikeMs) / 1000;
    for (size_t k = 0; k < all.size();) {
        // The window is measured from the strike's first onset and does not extend with later
        // ones. At 48 kHz it is 240 frames: onsets at 0, 200 and 300 make one strike of the first
        // two and start another at 300.
        size_t end = k;
        while (end < all.size() && all[end].at - all[k].at <= strike) ++end;
        size_t loudest = 0;
        // Starting below zero lets even a silent input win, so a strike is always assigned; on
        // equal peaks the lower index keeps it.
        double top = -1;
        for (size_t c = 0; c < n; ++c) {
            const double p = peakOf(inputs[c], all[k].at, all[k].at + strike);
            if (p > top) {
                top = p;
                loudest = c;
            }
        }
        // The loudest input's own onset is preferred. If it has none within this strike, the
        // strike's earliest onset stands in.
        int64_t at = all[k].at;
        for (size_t m = k; m < end; ++m)
            if (all[m].input == loudest) {
                at = all[m].at;
                break;
            }
        hits[loudest].push_back(at);
        k = end;
    }
    return hits;
}

Result<bleedProfile> learnBleed(const calibrationTake& take, const learnSettings& s) {
    using R = Result<bleedProfile>;
    const int n = static_cast<int>(take.Inputs.size());
    if (n < 1 || n > bleedProfile::kMaxInputs) return R::failure("calibration: 1 to 8 inputs");
    const int64_t len = static_cast<int64_t>(take.Inputs[0].size());
    // Equal lengths are required because the fits index source and destination with the same frame
    // numbers.
    for (const auto& x : take.Inputs)
        if (static_cast<int64_t>(x.size()) != len || len == 0)
            return R::failure("calibration: the inputs differ in length or are empty");
    if (take.Rate < 8000 || take.Rate > 384000) return R::failure("calibration: rate 8000..384000");
    if (s.Taps < 1 || s.Taps > bleedProfile::kMaxTaps || s.MinHits < 1)
        return R::failure("calibration: 1..32 taps, at least one hit");
    if (!take.Hits.empty() && static_cast<int>(take.Hits.size()) != n)
        return R::failure("calibration: hits for every input or for none");
    const std::vector<std::vector<int64_t>> hits =
        take.Hits.empty() ? findCalibrationHits(take.Inputs, take.Rate) : take.Hits;

    const int64_t rate = take.Rate;
    const int taps = s.Taps;
    // At 48 kHz the default 6 ms is 288 frames. Three FIR lengths are held back from kMaxLag
    // because the refinement by the wide fit can move the final lag beyond maxLag.
    const int maxLag =
        std::clamp(static_cast<int>(roundToInt64(s.MaxLagMs * static_cast<double>(rate) / 1000)), 1,
                   bleedProfile::kMaxLag - 3 * taps);
    const int64_t fit =
        std::max<int64_t>(16, roundToInt64(s.FitMs * static_cast<double>(rate) / 1000));
    // The lag search uses the start of the hit, and no more than the fit window: 720 of 1440
    // frames at 48 kHz with the defaults.
    const int64_t locate =
        std::min(fit, roundToInt64(kLocateMs * static_cast<double>(rate) / 1000));
    const int64_t isolated = roundToInt64(s.IsolatedMs * static_cast<double>(rate) / 1000);
    // The furthest look-back is a lag plus a FIR, or a lag plus the whitening filter's history.
    // With the defaults at 48 kHz this comes to 288 + 48 + 16 + 1 = 353 frames, which covers both.
    const int64_t margin = maxLag + 3 * taps + kOrder + 1; // read before a hit

    struct strike {
        int64_t at;
        int input;
    };
    std::vector<strike> strikes;
    for (int c = 0; c < n; ++c)
        for (int64_t at : hits[static_cast<size_t>(c)]) strikes.push_back({at, c});
    std::sort(strikes.begin(), strikes.end(),
              [](const strike& a, const strike& b) { return a.at < b.at; });
    const int64_t firstStrike = strikes.empty() ? len : strikes.front().at;
    // Stops 20 ms short of the first strike so that its attack does not count as noise. Without
    // strikes nearly the whole take is treated as silence.
    const int64_t quietEnd = std::max<int64_t>(0, firstStrike - rate / 50);

    bleedProfile p;
    p.Rate = rate;
    p.Positions.resize(static_cast<size_t>(n));
    std::vector<noise> noises(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
        noises[static_cast<size_t>(c)] =
            noiseOf(take.Inputs[static_cast<size_t>(c)], quietEnd, rate);
        p.Positions[static_cast<size_t>(c)].FloorDb =
            std::max(-200.0, toDb(noises[static_cast<size_t>(c)].peak));
    }
    // Each input's own isolated hits.
    std::vector<std::vector<int64_t>> own(static_cast<size_t>(n));
    for (size_t k = 0; k < strikes.size(); ++k) {
        const int64_t at = strikes[k].at;
        // Hits too near either end are dropped here, which is what lets the loops below index x
        // and y without bounds checks. This also sorts out negative frames in hit lists that came
        // with the take.
        if (at < margin + isolated / 4 || at + fit + maxLag + taps > len) continue;
        bool alone = true;
        // A strike on the same drum spoils the isolation as well. At 48 kHz with the defaults, of
        // two hits 4800 frames apart the second is dropped (4800 is under 7200), while the first
        // stays, as its own window ends after 1728.
        for (size_t m = 0; m < strikes.size() && alone; ++m)
            if (m != k && strikes[m].at > at - isolated && strikes[m].at < at + fit + maxLag)
                alone = false;
        if (alone) own[static_cast<size_t>(strikes[k].input)].push_back(at);
    }
    // residualPeak is kept by destination and grows over all sources; softest is kept by source.
    // Both are used for the thresholds at the end.
    std::vector<double> residualPeak(static_cast<size_t>(n), 0), softest(static_cast<size_t>(n), 0);
    std::vector<double> white, whiteDest;
    for (int j = 0; j < n; ++j) {
        const std::vector<int64_t>& at = own[static_cast<size_t>(j)];
        bleedPosition& pos = p.Positions[static_cast<size_t>(j)];
        const std::vector<double>& x = take.Inputs[static_cast<size_t>(j)];
        double top = 0, soft = 1e9;
        for (int64_t t : at) {
            const double pk = peakOf(x, t, t + fit);
            top = std::fmax(top, pk);
            soft = std::fmin(soft, pk);
        }
        // Zero marks an input without isolated hits, which lifts the cap on its threshold.
        softest[static_cast<size_t>(j)] = at.empty() ? 0 : soft;
        pos.TopDb = std::clamp(toDb(top), -60.0, 0.0);
        pos.Learned = static_cast<int>(at.size()) >= s.MinHits;
        // Level and softest hit are set before this, so an unlearned position still gets its TopDb
        // and a threshold. Past here there is at least one hit, since MinHits is at least 1.
        if (!pos.Learned) continue;
        // The source's prediction filter, and the source whitened by it.
        std::vector<double> r(kOrder + 1, 0);
        for (int64_t t : at)
            for (int64_t m = t; m < t + fit; ++m)
                for (int k = 0; k <= kOrder; ++k)
                    r[static_cast<size_t>(k)] +=
                        x[static_cast<size_t>(m)] * x[static_cast<size_t>(m - k)];
        const std::vector<double> a = predictionFilter(r);
        // A lead-in of maxLag + taps frames before the hit, then the part that is correlated. The
        // lead-in gives even the longest lag source samples to look back on.
        const int64_t span = locate + maxLag + taps;
        // The same filter goes over both signals: if y is x through a path, whitened y is whitened
        // x through that same path, so the lag is not shifted. It reads kOrder frames before
        // `from`.
        auto whiten = [&](const std::vector<double>& y, int64_t from, std::vector<double>& out) {
            out.assign(static_cast<size_t>(span), 0);
            for (int64_t m = 0; m < span; ++m) {
                double v = 0;
                for (int k = 0; k <= kOrder; ++k)
                    v += a[static_cast<size_t>(k)] * y[static_cast<size_t>(from + m - k)];
                out[static_cast<size_t>(m)] = v;
            }
        };
        // The source's autocorrelation over its hits, for the wide fit.
        const int wide = 3 * taps;
        // Summed once per source, as it does not depend on the destination; the wide fit of each
        // destination reuses it.
        std::vector<double> ac(static_cast<size_t>(wide), 0);
        for (int64_t t : at)
            for (int64_t q = t; q < t + fit; ++q)
                for (int k = 0; k < wide; ++k)
                    ac[static_cast<size_t>(k)] +=
                        x[static_cast<size_t>(q)] * x[static_cast<size_t>(q - k)];
        double sourceEnergy = 0;
        for (int64_t t : at)
            for (int64_t m = t; m < t + fit; ++m)
                sourceEnergy += x[static_cast<size_t>(m)] * x[static_cast<size_t>(m)];
        for (int i = 0; i < n; ++i) {
            if (i == j) continue;
            const std::vector<double>& y = take.Inputs[static_cast<size_t>(i)];
            // The lag: the whitened cross-correlation is the path's response;
            // the window of `taps` lags that holds most of its energy.
            std::vector<double> cc(static_cast<size_t>(maxLag + taps), 0);
            for (int64_t t : at) {
                const int64_t from = t - maxLag - taps;
                whiten(x, from, white);
                whiten(y, from, whiteDest);
                // Index maxLag + taps is the hit's own frame, so m - lag stays at 1 or above.
                // Summing over the hits before squaring lets unrelated noise average out. Lag 0 is
                // left out because a path must lag by at least one sample.
                for (int lag = 1; lag < maxLag + taps; ++lag) {
                    double c = 0;
                    for (int64_t m = maxLag + taps; m < span; ++m)
                        c +=
                            whiteDest[static_cast<size_t>(m)] * white[static_cast<size_t>(m - lag)];
                    cc[static_cast<size_t>(lag)] += c;
                }
            }
            int best = 1;
            double bestE = -1, e = 0;
            // e is a running energy over the last `taps` lags: the newest is added and the one
            // that falls out is subtracted. With 16 taps the first full window ends at lag 16 and
            // starts at 1; at lag 17, cc[1] leaves.
            for (int lag = 1; lag < maxLag + taps; ++lag) {
                e += cc[static_cast<size_t>(lag)] * cc[static_cast<size_t>(lag)];
                if (lag - taps >= 1)
                    e -= cc[static_cast<size_t>(lag - taps)] * cc[static_cast<size_t>(lag - taps)];
                if (lag - taps + 1 >= 1 && e > bestE) {
                    bestE = e;
                    best = lag - taps + 1;
                }
            }
            // The whitened correlation smears a little around the response:
            // a wider FIR fitted there (on the source's autocorrelation, as
            // if stationary) shows where its energy is, and the short FIR
            // goes where the most of it lies.
            const int wideFrom = std::max(1, best - taps);
            std::vector<double> wm(static_cast<size_t>(wide * wide)),
                wp(static_cast<size_t>(wide), 0);
            for (int u = 0; u < wide; ++u)
                for (int v = 0; v < wide; ++v)
                    wm[static_cast<size_t>(u * wide + v)] =
                        ac[static_cast<size_t>(std::abs(u - v))];
            // A small ridge on the diagonal keeps the factorization from failing on a source with
            // little energy at some frequencies; the constant term covers one that is all zero.
            for (int u = 0; u < wide; ++u)
                wm[static_cast<size_t>(u * wide + u)] += 1e-6 * ac[0] + 1e-30;
            // src[-u] is the source wideFrom + u frames before q, so wp collects the correlation
            // of the destination with each wide tap.
            for (int64_t t : at)
                for (int64_t q = t; q < t + fit; ++q) {
                    const double* src = x.data() + q - wideFrom;
                    const double yq = y[static_cast<size_t>(q)];
                    for (int u = 0; u < wide; ++u) wp[static_cast<size_t>(u)] += yq * src[-u];
                }
            // Used when the wide system can't be solved: the start found by correlation, two lags
            // earlier but not below 1.
            int lag0 = std::max(1, best - 2);
            // On success wp no longer holds correlations but the wide FIR's taps. The short window
            // with the most energy among them sets lag0: with best = 40 and 16 taps the wide FIR
            // covers lags 24 to 71, and lag0 can land on 24 to 56.
            if (solve(wm, wp, wide)) {
                double most = -1, run = 0;
                for (int u = 0; u < wide; ++u) {
                    run += wp[static_cast<size_t>(u)] * wp[static_cast<size_t>(u)];
                    if (u >= taps)
                        run -=
                            wp[static_cast<size_t>(u - taps)] * wp[static_cast<size_t>(u - taps)];
                    if (u >= taps - 1 && run > most) {
                        most = run;
                        lag0 = wideFrom + u - taps + 1;
                    }
                }
            }
            // The FIR there, by least squares on the recorded signals.
            std::vector<double> m(static_cast<size_t>(taps * taps), 0),
                h(static_cast<size_t>(taps), 0);
            // Unlike the wide fit, this sums the actual products over each hit's window, so the
            // onset's edge is accounted for. To save work just the upper triangle is summed.
            for (int64_t t : at)
                for (int64_t q = t; q < t + fit; ++q) {
                    const double* src = x.data() + q - lag0; // src[-k]: tap k
                    for (int u = 0; u < taps; ++u) {
                        const double xu = src[-u];
                        h[static_cast<size_t>(u)] += y[static_cast<size_t>(q)] * xu;
                        for (int v = u; v < taps; ++v)
                            m[static_cast<size_t>(u * taps + v)] += xu * src[-v];
                    }
                }
            double diag = 0;
            for (int u = 0; u < taps; ++u) {
                diag += m[static_cast<size_t>(u * taps + u)];
                // The solver reads the lower triangle, so the sums must be mirrored into it before
                // the call.
                for (int v = 0; v < u; ++v)
                    m[static_cast<size_t>(u * taps + v)] = m[static_cast<size_t>(v * taps + u)];
            }
            for (int u = 0; u < taps; ++u)
                m[static_cast<size_t>(u * taps + u)] += 1e-9 * diag / taps + 1e-30;
            // A pair that can't be solved gets no path, and adds nothing to its destination's
            // residual.
            if (!solve(m, h, taps)) continue;
            bleedPath b;
            b.Source = j;
            b.Destination = i;
            b.Lag = lag0;
            b.Taps.resize(static_cast<size_t>(taps));
            // The same range that the profile's text form accepts. Clamping comes before the
            // residual is measured, so RemainDb describes the taps as stored.
            for (int u = 0; u < taps; ++u)
                b.Taps[static_cast<size_t>(u)] = std::clamp(h[static_cast<size_t>(u)], -4.0, 4.0);
            // What the path passes of the source, and what the fit leaves.
            // What the fit leaves is judged by peaks, hit by hit, as an onset
            // is: the largest share of a hit's predicted peak that its
            // residual's peak (above the noise) reaches.
            double predicted = 0, worst = 0, share = 1e-3;
            // The noise is subtracted from the residual's peak so that it isn't charged to the
            // fit. With a predicted peak of 0.1, a residual peak of 0.012 and noise of 0.002, the
            // share is 0.1, or -20 dB.
            const double noisePeak = noises[static_cast<size_t>(i)].peak;
            for (int64_t t : at) {
                double predictedPeak = 0, restPeak = 0;
                for (int64_t q = t; q < t + fit; ++q) {
                    double v = 0;
                    for (int u = 0; u < taps; ++u)
                        v += b.Taps[static_cast<size_t>(u)] * x[static_cast<size_t>(q - lag0 - u)];
                    const double rest = y[static_cast<size_t>(q)] - v;
                    predicted += v * v;
                    predictedPeak = std::fmax(predictedPeak, std::fabs(v));
                    restPeak = std::fmax(restPeak, std::fabs(rest));
                }
                // Taken for hits under the noise limit too, and with the noise still in it: it is
                // an amplitude the threshold has to clear, not a measure of the fit.
                worst = std::fmax(worst, restPeak);
                // Hits whose bleed hides in the noise say nothing of the fit.
                if (predictedPeak > 4 * noisePeak)
                    share = std::fmax(share, (restPeak - noisePeak) / predictedPeak);
            }
            // A ratio of energies, hence the factor 10: a hundredth of the source's energy is -20
            // dB. The tiny floors keep the logarithm finite when either side is silent.
            b.GainDb = std::clamp(
                10 * std::log10(std::fmax(predicted, 1e-30) / std::fmax(sourceEnergy, 1e-30)),
                -200.0, 20.0);
            // The share starts at 0.001, so -60 dB also results when no hit rose far enough over
            // the noise to judge. A residual larger than the prediction is held at 0 dB.
            b.RemainDb = std::clamp(20 * std::log10(share), -60.0, 0.0);
            residualPeak[static_cast<size_t>(i)] =
                std::fmax(residualPeak[static_cast<size_t>(i)], worst);
            p.Paths.push_back(std::move(b));
        }
    }
    // A threshold over the noise and over what the canceller leaves of the
    // loudest bleed, but under the softest calibration hit.
    for (int c = 0; c < n; ++c) {
        // With noise 0.002, residual 0.012 and softest hit 0.05, the larger of 0.004 and 0.018 is
        // under the cap of 0.025; 0.018 is -34.9 dB, a level of about 46.5.
        double amp = std::fmax(2 * noises[static_cast<size_t>(c)].peak,
                               1.5 * residualPeak[static_cast<size_t>(c)]);
        if (softest[static_cast<size_t>(c)] > 0)
            amp = std::fmin(amp, 0.5 * softest[static_cast<size_t>(c)]);
        p.Positions[static_cast<size_t>(c)].Threshold = levelOf(amp);
    }
    return p;
}

} // namespace vh
