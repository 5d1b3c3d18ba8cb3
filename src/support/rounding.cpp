#include "support/rounding.hpp"

#include <cmath>
#include <limits>

namespace vh {

int64_t roundToInt64(double x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double limit = 9223372036854775808.0;
    double r = std::round(x); // halves away from zero
    if (r >= limit) return std::numeric_limits<int64_t>::max();
    if (r < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

int32_t roundToInt32(double x) {
    if (std::isnan(x)) return 0;
    double r = std::round(x);
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

} // namespace vh
