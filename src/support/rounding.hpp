#pragma once
// The one place where floating-point values become integers: halves away
// from zero, saturating at the type's limits, NaN gives 0. No undefined
// behaviour on any input.
#include <cstdint>

namespace vh {

int64_t roundToInt64(double x);
int32_t roundToInt32(double x);

} // namespace vh
