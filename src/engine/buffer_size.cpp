#include "engine/buffer_size.hpp"

#include "support/rounding.hpp"

namespace vh {

namespace {

int64_t distance(int64_t a, int64_t b) {
    return a > b ? a - b : b - a;
}

} // namespace

int64_t pickBuffer(int64_t requested, int32_t minimum, int32_t maximum, int32_t preferred,
                   int32_t granularity) {
    // All arithmetic in 64 bits: the driver's values are 32-bit, so sums and
    // differences of them cannot overflow.
    const int64_t lo = minimum;
    const int64_t hi = maximum;
    const int64_t pref = preferred;

    if (lo <= 0 || hi <= 0) {
        if (requested > 0) return requested;
        if (pref > 0) return pref;
        return 64;
    }

    int64_t target = requested;
    if (target <= 0) target = pref;
    if (target <= 0) target = lo;
    if (target < lo) target = lo;
    if (target > hi) target = hi;

    if (hi == lo) return lo;

    if (granularity == -1) {
        int64_t best = lo;
        int64_t bestDistance = distance(lo, target);
        // Stopping once g passes hi / 2 keeps the doubling inside the range.
        for (int64_t g = lo; g > 0 && g <= hi; g *= 2) {
            const int64_t d = distance(g, target);
            if (d < bestDistance) { // ties keep the smaller size
                best = g;
                bestDistance = d;
            }
            if (g > hi / 2) break;
        }
        return best;
    }

    if (granularity > 0) {
        const double steps = static_cast<double>(target - lo) / static_cast<double>(granularity);
        // |target - lo| < 2^32, so steps * granularity stays far inside 64 bits.
        int64_t size = lo + roundToInt64(steps) * granularity;
        if (size < lo) size = lo;
        if (size > hi) size = hi;
        return size;
    }

    if (lo <= pref && pref <= hi) return pref;
    return target;
}

} // namespace vh
