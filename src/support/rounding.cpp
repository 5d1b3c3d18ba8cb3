#include "support/rounding.hpp"

#include <cmath>
#include <limits>

namespace vh {

namespace {

// Halves away from zero. Not std::round: mingw's takes 0.49999999999999994
// to 1. The whole part and the fraction left are exact in a double.
double roundHalfAway(double x) {
    constexpr double integral = 4503599627370496.0; // 2^52: every double beyond is whole
    if (!(std::fabs(x) < integral)) return x;
    const double whole = std::trunc(x);
    const double rest = x - whole;
    if (rest >= 0.5) return whole + 1;
    if (rest <= -0.5) return whole - 1;
    return whole;
}

} // namespace

int64_t roundToInt64(double x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double limit = 9223372036854775808.0;
    double r = roundHalfAway(x);
    if (r >= limit) return std::numeric_limits<int64_t>::max();
    if (r < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

int32_t roundToInt32(double x) {
    if (std::isnan(x)) return 0;
    double r = roundHalfAway(x);
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

} // namespace vh
