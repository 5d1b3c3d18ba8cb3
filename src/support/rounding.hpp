#pragma once
// The one place where floating-point values become integers: halves away
// from zero, saturating at the type's limits, NaN gives 0. No undefined
// behaviour on any input.
#include <cstdint>

namespace vh {

int64_t roundToInt64(double x);
int32_t roundToInt32(double x);

// roundToInt32 for x within +-(2^31 - 1) or NaN, inline and without a
// library call, for loops over whole buffers: there the truncated value and
// the fraction left are both exact.
inline int32_t roundWithinInt32(double x) {
    if (!(x == x)) return 0;
    const int32_t whole = static_cast<int32_t>(x);
    const double rest = x - static_cast<double>(whole);
    // Without branches: the direction follows the signal, which no
    // predictor can.
    return whole + static_cast<int32_t>(rest >= 0.5) - static_cast<int32_t>(rest <= -0.5);
}

} // namespace vh
