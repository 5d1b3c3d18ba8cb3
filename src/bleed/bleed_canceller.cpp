#include "bleed/bleed_canceller.hpp"

#include <cmath>
#include <numbers>

namespace vh {

namespace {

// The loop gain's bound: the spectral radius of the non-negative matrix of
// the paths' peak magnitude responses (over a grid of frequencies, with a
// margin for between them), by power iteration. Below one, the inverse of
// the path system is stable: |H(z)| of a strictly causal FIR is largest on
// the unit circle, and the spectral radius of H(z) is at most that of the
// matrix of its elements' magnitudes.
double spectralBound(const bleedProfile& p) {
    const size_t n = static_cast<size_t>(p.inputs());
    std::vector<double> m(n * n, 0), v(n, 1), w(n, 0);
    constexpr int kGrid = 256;
    for (const bleedPath& b : p.Paths) {
        double top = 0;
        for (int f = 0; f <= kGrid; ++f) {
            const double omega = std::numbers::pi * f / kGrid;
            double re = 0, im = 0;
            for (size_t k = 0; k < b.Taps.size(); ++k) {
                re += b.Taps[k] * std::cos(omega * static_cast<double>(k));
                im -= b.Taps[k] * std::sin(omega * static_cast<double>(k));
            }
            top = std::fmax(top, std::hypot(re, im));
        }
        // Between grid points the response moves by at most the taps'
        // weighted sum times half a step.
        double slope = 0;
        for (size_t k = 0; k < b.Taps.size(); ++k)
            slope += std::fabs(b.Taps[k]) * static_cast<double>(k);
        top += slope * std::numbers::pi / kGrid / 2;
        m[static_cast<size_t>(b.Destination) * n + static_cast<size_t>(b.Source)] += top;
    }
    double radius = 0;
    for (int it = 0; it < 200; ++it) {
        double top = 0;
        for (size_t i = 0; i < n; ++i) {
            w[i] = 1e-12 * v[i]; // keeps a reducible matrix's iteration off zero
            for (size_t j = 0; j < n; ++j) w[i] += m[i * n + j] * v[j];
            top = std::fmax(top, w[i]);
        }
        if (top <= 0) return 0;
        double rmax = 0;
        for (size_t i = 0; i < n; ++i) rmax = std::fmax(rmax, w[i] / v[i]);
        radius = rmax; // Collatz-Wielandt: max w/v bounds the radius from above
        for (size_t i = 0; i < n; ++i) v[i] = w[i] / top;
    }
    return radius;
}

} // namespace

bleedCanceller::bleedCanceller(const bleedProfile& profile, int rounds) {
    n_ = profile.inputs();
    loop_ = spectralBound(profile);
    // The bound is a sufficient one and holds for the taps applied, whatever the
    // truth: a small margin is enough.
    levels_ = rounds > 0 ? rounds + 1 : (loop_ < 0.98 ? 1 : kRounds + 1);
    int reach = 1;
    for (const bleedPath& b : profile.Paths)
        if (b.Lag + static_cast<int>(b.Taps.size()) > reach)
            reach = b.Lag + static_cast<int>(b.Taps.size());
    size_ = 1;
    while (size_ < reach) size_ *= 2;
    from_.assign(static_cast<size_t>(n_ + 1), 0);
    for (int d = 0; d < n_; ++d) {
        from_[static_cast<size_t>(d)] = static_cast<int>(paths_.size());
        for (const bleedPath& b : profile.Paths) {
            if (b.Destination != d || b.Taps.empty() ||
                !profile.Positions[static_cast<size_t>(b.Source)].Learned)
                continue;
            tap t;
            t.source = b.Source;
            t.count = static_cast<int>(b.Taps.size());
            t.offset = b.Lag + t.count - 1;
            t.remain = std::pow(10.0, b.RemainDb / 20);
            t.first = taps_.size();
            for (int k = t.count - 1; k >= 0; --k) taps_.push_back(b.Taps[static_cast<size_t>(k)]);
            paths_.push_back(t);
        }
    }
    from_[static_cast<size_t>(n_)] = static_cast<int>(paths_.size());
    hist_.assign(
        static_cast<size_t>(levels_) * static_cast<size_t>(n_) * 2 * static_cast<size_t>(size_), 0);
    remaining_.assign(static_cast<size_t>(n_), 0);
    fallFrames_ = kRemainFallMs * static_cast<double>(profile.Rate) / 1000;
    int shortest = kChunk;
    for (const tap& t : paths_) {
        const int lag = t.offset - t.count + 1;
        if (lag < shortest) shortest = lag;
    }
    chunk_ = shortest < 1 ? 1 : shortest;
    bleed_.assign(kChunk, 0);
    remain_.assign(kChunk, 0);
    part_.assign(kChunk, 0);
    out_.assign(static_cast<size_t>(n_) * kChunk, 0);
}

void bleedCanceller::reset() noexcept {
    for (double& v : hist_) v = 0;
    for (double& v : remaining_) v = 0;
    pos_ = 0;
}

void bleedCanceller::process(double* const* io, int64_t frames) noexcept {
    const int n = n_;
    const size_t span = 2 * static_cast<size_t>(size_);
    const size_t mask = static_cast<size_t>(size_ - 1);
    const int last = levels_ - 1;
    double* bleed = bleed_.data();
    double* remain = remain_.data();
    double* part = part_.data();
    // What remains is held at its peaks and falls with kRemainFallMs: a
    // path's prediction swings through zero with the source's cycle, what
    // is left of it does not.
    const double fall = std::exp(-static_cast<double>(frames) / fallFrames_);
    for (int k = 0; k < n; ++k) remaining_[static_cast<size_t>(k)] *= fall;
    for (int64_t t = 0; t < frames;) {
        // A chunk no longer than the shortest lag reads only what earlier
        // chunks cleaned, so each path runs along the chunk's samples, not
        // along its taps: independent sums the compiler can interleave.
        const int64_t c = frames - t < chunk_ ? frames - t : chunk_;
        const size_t p = static_cast<size_t>(pos_) & mask;
        for (int level = 0; level < levels_; ++level) {
            // The exact inverse reads its own past; a round reads the one before.
            const int reads = levels_ == 1 ? 0 : level - 1;
            for (int d = 0; d < n; ++d) {
                for (int64_t u = 0; u < c; ++u) bleed[u] = remain[u] = 0;
                if (reads >= 0) {
                    for (int q = from_[static_cast<size_t>(d)];
                         q < from_[static_cast<size_t>(d) + 1]; ++q) {
                        const tap& path = paths_[static_cast<size_t>(q)];
                        const double* h = hist_.data() +
                                          (static_cast<size_t>(reads) * static_cast<size_t>(n) +
                                           static_cast<size_t>(path.source)) *
                                              span +
                                          p + static_cast<size_t>(size_) -
                                          static_cast<size_t>(path.offset);
                        const double* w = taps_.data() + path.first;
                        for (int64_t u = 0; u < c; ++u) part[u] = 0;
                        for (int k = 0; k < path.count; ++k) {
                            const double wk = w[k];
                            const double* hk = h + k;
                            for (int64_t u = 0; u < c; ++u) part[u] += wk * hk[u];
                        }
                        for (int64_t u = 0; u < c; ++u) {
                            bleed[u] += part[u];
                            remain[u] += path.remain * std::fabs(part[u]);
                        }
                    }
                }
                double* own = hist_.data() + (static_cast<size_t>(level) * static_cast<size_t>(n) +
                                              static_cast<size_t>(d)) *
                                                 span;
                double* out = out_.data() + static_cast<size_t>(d) * static_cast<size_t>(chunk_);
                double most = remaining_[static_cast<size_t>(d)];
                for (int64_t u = 0; u < c; ++u) {
                    const double v = io[d][t + u] - bleed[u];
                    // A sample that is not finite would stay in the history for good.
                    const double clean = std::isfinite(v) ? v : 0;
                    const size_t at = (p + static_cast<size_t>(u)) & mask;
                    own[at] = own[at + static_cast<size_t>(size_)] = clean;
                    out[u] = clean;
                    if (remain[u] > most) most = remain[u];
                }
                if (level == last && reads >= 0) remaining_[static_cast<size_t>(d)] = most;
            }
        }
        for (int d = 0; d < n; ++d) {
            const double* out = out_.data() + static_cast<size_t>(d) * static_cast<size_t>(chunk_);
            for (int64_t u = 0; u < c; ++u) io[d][t + u] = out[u];
        }
        pos_ += c;
        t += c;
    }
}

} // namespace vh
