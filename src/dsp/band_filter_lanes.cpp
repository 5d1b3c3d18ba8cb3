#include "dsp/band_filter_lanes.hpp"

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VH_FOUR_LANES 1
#endif

namespace vh::dsp {

namespace {

std::atomic<bool> allowed{true};

#if defined(VH_FOUR_LANES)
// Decided once, before main.
const bool kAvailable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// One vector of four filters. The order of the operations is FilterLane's
// definition: h = (hpOut + x - hpIn) * hpA, y = lp + (h - lp) * lpA per
// stage; then the peak as `if (|x| > peak) peak = |x|` takes it (max_pd
// gives its second operand unless the first is larger, a NaN included) and
// sum = sum + x * x.
struct Quad {
    __m256d hpA, lpA, hpIn0, hpOut0, lp0, hpIn1, hpOut1, lp1, peak, sum;

    // The four lanes' copies of one field.
    static constexpr int kFields = 10;
    static void fields(FilterLane& l, double* f[kFields]) {
        f[0] = &l.hpA, f[1] = &l.lpA, f[2] = &l.hpIn[0], f[3] = &l.hpOut[0], f[4] = &l.lp[0];
        f[5] = &l.hpIn[1], f[6] = &l.hpOut[1], f[7] = &l.lp[1], f[8] = &l.peak, f[9] = &l.sum;
    }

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

    // One sample of each lane through both stages, measured.
    __attribute__((target("avx2"))) __m256d step(__m256d x, __m256d magnitude) {
        __m256d h = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(hpOut0, x), hpIn0), hpA);
        hpIn0 = x;
        hpOut0 = h;
        __m256d y = _mm256_add_pd(lp0, _mm256_mul_pd(_mm256_sub_pd(h, lp0), lpA));
        lp0 = y;
        x = y;
        h = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(hpOut1, x), hpIn1), hpA);
        hpIn1 = x;
        hpOut1 = h;
        y = _mm256_add_pd(lp1, _mm256_mul_pd(_mm256_sub_pd(h, lp1), lpA));
        lp1 = y;
        peak = _mm256_max_pd(_mm256_and_pd(y, magnitude), peak);
        sum = _mm256_add_pd(sum, _mm256_mul_pd(y, y));
        return y;
    }
};

// Four lanes' samples j .. j + 3 as four vectors, one per sample (a 4 x 4
// transpose).
__attribute__((target("avx2"))) inline void gather4(const double* const* in, int64_t j,
                                                    __m256d x[4]) {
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
                                                     const __m256d y[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(y[0], y[1]), t1 = _mm256_unpackhi_pd(y[0], y[1]);
    const __m256d t2 = _mm256_unpacklo_pd(y[2], y[3]), t3 = _mm256_unpackhi_pd(y[2], y[3]);
    _mm256_storeu_pd(out[0] + j, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(out[1] + j, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(out[2] + j, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(out[3] + j, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// Vectors quads interleaved sample by sample, four samples at a time, then
// the rest one at a time.
template <int Vectors, bool Keep>
__attribute__((target("avx2"))) void run(FilterLane* lanes, const double* const* in,
                                         double* const* out, int64_t frames) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    Quad q[Vectors];
    for (int v = 0; v < Vectors; ++v) q[v].load(lanes + 4 * v);
    int64_t j = 0;
    for (; j + 4 <= frames; j += 4) {
        __m256d x[Vectors][4];
        for (int v = 0; v < Vectors; ++v) gather4(in + 4 * v, j, x[v]);
        for (int k = 0; k < 4; ++k)
            for (int v = 0; v < Vectors; ++v) x[v][k] = q[v].step(x[v][k], magnitude);
        if constexpr (Keep)
            for (int v = 0; v < Vectors; ++v) scatter4(out + 4 * v, j, x[v]);
    }
    for (; j < frames; ++j) {
        for (int v = 0; v < Vectors; ++v) {
            const double* const* i = in + 4 * v;
            const __m256d y =
                q[v].step(_mm256_set_pd(i[3][j], i[2][j], i[1][j], i[0][j]), magnitude);
            if constexpr (Keep) {
                alignas(32) double r[4];
                _mm256_store_pd(r, y);
                for (int k = 0; k < 4; ++k) out[4 * v + k][j] = r[k];
            }
        }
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

void setFourLaneFiltering(bool allow) noexcept {
    allowed.store(allow, std::memory_order_relaxed);
}

void filterFourLanes(FilterLane* lanes, const double* const* in, double* const* out, int vectors,
                     int64_t frames) noexcept {
#if defined(VH_FOUR_LANES)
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
