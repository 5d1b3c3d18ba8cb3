/*
 * Runs four or eight band filters in lockstep, one per vector lane, and keeps each filter's peak
 * and sum of squares on the way. `filterFourLanes` picks one of four builds of `run`, by vector
 * count and by whether output is wanted. `run` loads the lanes into quads, then takes the samples
 * chunk by chunk through transpose, recursion and, if kept, transpose back, and finally stores the
 * quads, so a later call continues from there. It does not check for AVX2 itself: callers ask
 * `fourLaneFiltering` first.
 */
#include "dsp/band_filter_lanes.hpp"

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Needs a compiler with GNU extensions, for the per-function target attribute and the CPU
// builtins. Without them `kAvailable` is constant false and `filterFourLanes` does nothing.
#define VH_FOUR_LANES 1
#endif

namespace vh::dsp {

namespace {

// Relaxed access is enough: the flag publishes no other data.
std::atomic<bool> allowed{true};

#if defined(VH_FOUR_LANES)
// Decided once, before main.
const bool kAvailable = [] {
    // Fills the feature data the next call reads; an initializer running before main cannot count
    // on that having happened yet.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// One vector of four filters: coefficients, state and measure.
struct Quad {
    __m256d hpA, lpA, hpIn0, hpOut0, lp0, hpIn1, hpOut1, lp1, peak, sum;

    // The four lanes' copies of one field.
    static constexpr int kFields = 10;
    // This order is shared with `load` and `store`, where row m of `v` belongs to f[m]. Changing
    // it in one place alone would swap state between fields.
    static void fields(FilterLane& l, double* f[kFields]) {
        f[0] = &l.hpA, f[1] = &l.lpA, f[2] = &l.hpIn[0], f[3] = &l.hpOut[0], f[4] = &l.lp[0];
        f[5] = &l.hpIn[1], f[6] = &l.hpOut[1], f[7] = &l.lp[1], f[8] = &l.peak, f[9] = &l.sum;
    }

    // AVX2 is enabled per function, so the rest of the file needs no AVX2 build flag. v[m][k] is
    // field m of lane k, which makes each row one aligned vector.
    __attribute__((target("avx2"))) void load(FilterLane* l) {
        alignas(32) double v[kFields][4];
        for (int k = 0; k < 4; ++k) {
            double* f[kFields];
            fields(l[k], f);
            for (int m = 0; m < kFields; ++m) v[m][k] = *f[m];
        }
        hpA = _mm256_load_pd(v[0]), lpA = _mm256_load_pd(v[1]);
        hpIn0 = _mm256_load_pd(v[2]), hpOut0 = _mm256_load_pd(v[3]), lp0 = _mm256_load_pd(v[4]);
        hpIn1 = _mm256_load_pd(v[5]), hpOut1 = _mm256_load_pd(v[6]), lp1 = _mm256_load_pd(v[7]);
        peak = _mm256_load_pd(v[8]), sum = _mm256_load_pd(v[9]);
    }

    __attribute__((target("avx2"))) void store(FilterLane* l) const {
        alignas(32) double v[kFields][4];
        _mm256_store_pd(v[0], hpA), _mm256_store_pd(v[1], lpA);
        _mm256_store_pd(v[2], hpIn0), _mm256_store_pd(v[3], hpOut0), _mm256_store_pd(v[4], lp0);
        _mm256_store_pd(v[5], hpIn1), _mm256_store_pd(v[6], hpOut1), _mm256_store_pd(v[7], lp1);
        _mm256_store_pd(v[8], peak), _mm256_store_pd(v[9], sum);
        for (int k = 0; k < 4; ++k) {
            double* f[kFields];
            fields(l[k], f);
            for (int m = 0; m < kFields; ++m) *f[m] = v[m][k];
        }
    }
};

// Four lanes' samples j .. j + 3 as four vectors, one per sample (a 4 x 4
// transpose).
__attribute__((target("avx2"))) inline void gather4(const double* const* in, int64_t j,
                                                    __m256d* x) {
    // With lanes a, b, c, d: t0 is a0 b0 a2 b2 and t2 is c0 d0 c2 d2. Selector 0x20 joins their
    // low halves to a0 b0 c0 d0, sample 0; 0x31 joins the high halves to sample 2.
    const __m256d r0 = _mm256_loadu_pd(in[0] + j), r1 = _mm256_loadu_pd(in[1] + j);
    const __m256d r2 = _mm256_loadu_pd(in[2] + j), r3 = _mm256_loadu_pd(in[3] + j);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    x[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    x[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    x[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    x[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The inverse: four samples' vectors back to four lanes' rows at j.
__attribute__((target("avx2"))) inline void scatter4(double* const* out, int64_t j,
                                                     const __m256d* y) {
    // A transpose undoes itself, so the shuffles are the same as in `gather4`.
    const __m256d t0 = _mm256_unpacklo_pd(y[0], y[1]), t1 = _mm256_unpackhi_pd(y[0], y[1]);
    const __m256d t2 = _mm256_unpacklo_pd(y[2], y[3]), t3 = _mm256_unpackhi_pd(y[2], y[3]);
    _mm256_storeu_pd(out[0] + j, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(out[1] + j, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(out[2] + j, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(out[3] + j, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// Samples are filtered a chunk at a time: first the lanes' samples turned
// into one vector per sample, then the recursion over those, whose chains
// of dependent operations are all that is left in the loop.
constexpr int64_t kChunk = 64;

template <int Vectors>
__attribute__((target("avx2"))) void transpose(const double* const* in, int64_t from, int64_t n,
                                               __m256d (*xs)[kChunk]) {
    int64_t j = 0;
    for (; j + 4 <= n; j += 4)
        for (int v = 0; v < Vectors; ++v) gather4(in + 4 * v, from + j, &xs[v][j]);
    // The last n % 4 samples go singly, so nothing past the input's end is read: n = 22 gives five
    // blocks, then samples 20 and 21. `_mm256_set_pd` takes its highest lane first, hence the
    // reversed order.
    for (; j < n; ++j)
        for (int v = 0; v < Vectors; ++v) {
            const double* const* i = in + 4 * v;
            const int64_t k = from + j;
            xs[v][j] = _mm256_set_pd(i[3][k], i[2][k], i[1][k], i[0][k]);
        }
}

template <int Vectors>
__attribute__((target("avx2"))) void untranspose(const __m256d (*ys)[kChunk], int64_t n,
                                                 double* const* out, int64_t from) {
    int64_t j = 0;
    for (; j + 4 <= n; j += 4)
        for (int v = 0; v < Vectors; ++v) scatter4(out + 4 * v, from + j, &ys[v][j]);
    for (; j < n; ++j)
        for (int v = 0; v < Vectors; ++v) {
            alignas(32) double r[4];
            _mm256_store_pd(r, ys[v][j]);
            for (int k = 0; k < 4; ++k) out[4 * v + k][from + j] = r[k];
        }
}

// Vectors quads interleaved sample by sample. The order of the operations
// is FilterLane's definition: h = (hpOut + x - hpIn) * hpA, then
// y = lp + (h - lp) * lpA, per stage; then the peak as
// `if (|x| > peak) peak = |x|` takes it (max_pd gives its second operand
// unless the first is larger, a NaN included) and sum = sum + x * x.
template <int Vectors, bool Keep>
__attribute__((target("avx2"))) void run(FilterLane* lanes, const double* const* in,
                                         double* const* out, int64_t frames) {
    // INT64_MAX has every bit set but the sign, so the AND below yields the absolute value.
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    Quad q[Vectors];
    for (int v = 0; v < Vectors; ++v) q[v].load(lanes + 4 * v);
    __m256d xs[Vectors][kChunk];
    // An array cannot have zero rows, so one unused row remains when nothing is kept.
    __m256d ys[Keep ? Vectors : 1][kChunk];
    // 150 frames run as 64, 64 and 22. A chunk is read for all lanes before any of it is written,
    // so an output row may be its own input row.
    for (int64_t done = 0; done < frames; done += kChunk) {
        const int64_t n = frames - done < kChunk ? frames - done : kChunk;
        transpose<Vectors>(in, done, n, xs);
        __m256d hpOut0[Vectors], lp0[Vectors], hpIn0[Vectors], hpIn1[Vectors], hpOut1[Vectors],
            lp1[Vectors], peak[Vectors], sum[Vectors];
        for (int v = 0; v < Vectors; ++v) {
            hpIn0[v] = q[v].hpIn0, hpOut0[v] = q[v].hpOut0, lp0[v] = q[v].lp0;
            hpIn1[v] = q[v].hpIn1, hpOut1[v] = q[v].hpOut1, lp1[v] = q[v].lp1;
            peak[v] = q[v].peak, sum[v] = q[v].sum;
        }
        for (int64_t j = 0; j < n; ++j) {
            for (int v = 0; v < Vectors; ++v) {
                const __m256d x = xs[v][j];
                // From zero state with both coefficients 0.5, x = 1 gives h = 0.5 and y0 = 0.25,
                // then h = 0.125 and y = 0.0625 in the second stage. Each state value must be used
                // before it is overwritten.
                __m256d h =
                    _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(hpOut0[v], x), hpIn0[v]), q[v].hpA);
                hpIn0[v] = x;
                hpOut0[v] = h;
                const __m256d y0 =
                    _mm256_add_pd(lp0[v], _mm256_mul_pd(_mm256_sub_pd(h, lp0[v]), q[v].lpA));
                lp0[v] = y0;
                h = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(hpOut1[v], y0), hpIn1[v]), q[v].hpA);
                hpIn1[v] = y0;
                hpOut1[v] = h;
                const __m256d y =
                    _mm256_add_pd(lp1[v], _mm256_mul_pd(_mm256_sub_pd(h, lp1[v]), q[v].lpA));
                lp1[v] = y;
                // Peak and sum go on from the values loaded, so they span calls until the caller
                // resets them. A NaN sample leaves the peak alone but stays in the sum and the
                // filter state.
                peak[v] = _mm256_max_pd(_mm256_and_pd(y, magnitude), peak[v]);
                sum[v] = _mm256_add_pd(sum[v], _mm256_mul_pd(y, y));
                if constexpr (Keep) ys[v][j] = y;
            }
        }
        // Without this copy the next chunk, and the final store, would start from the old state.
        for (int v = 0; v < Vectors; ++v) {
            q[v].hpIn0 = hpIn0[v], q[v].hpOut0 = hpOut0[v], q[v].lp0 = lp0[v];
            q[v].hpIn1 = hpIn1[v], q[v].hpOut1 = hpOut1[v], q[v].lp1 = lp1[v];
            q[v].peak = peak[v], q[v].sum = sum[v];
        }
        if constexpr (Keep) untranspose<Vectors>(ys, n, out, done);
    }
    for (int v = 0; v < Vectors; ++v) q[v].store(lanes + 4 * v);
}
#else
constexpr bool kAvailable = false;
#endif

} // namespace

bool fourLaneFiltering() noexcept {
    return kAvailable && allowed.load(std::memory_order_relaxed);
}

// Affects later answers of `fourLaneFiltering` only; a run under way goes on.
void setFourLaneFiltering(bool allow) noexcept {
    allowed.store(allow, std::memory_order_relaxed);
}

void filterFourLanes(FilterLane* lanes, const double* const* in, double* const* out, int vectors,
                     int64_t frames) noexcept {
#if defined(VH_FOUR_LANES)
    // Any count but 2 runs as one vector, touching lanes 0 to 3 only.
    if (vectors == 2)
        out != nullptr ? run<2, true>(lanes, in, out, frames)
                       : run<2, false>(lanes, in, out, frames);
    else
        out != nullptr ? run<1, true>(lanes, in, out, frames)
                       : run<1, false>(lanes, in, out, frames);
#else
    (void)lanes, (void)in, (void)out, (void)vectors, (void)frames;
#endif
}

} // namespace vh::dsp
