#pragma once
// The buffer size, in frames per buffer half, asked of the driver.
#include <cstdint>

namespace vh {

// Combines the requested size with the driver's limits as getBufferSize
// reported them (granularity -1: sizes doubling from the minimum; positive: a
// step between sizes; anything else: the preferred size if it is in range).
// Limits that are not positive are unusable: the requested size, else the
// preferred one, else 64, is returned as is.
int64_t pickBuffer(int64_t requested, int32_t minimum, int32_t maximum, int32_t preferred,
                   int32_t granularity);

} // namespace vh
