#pragma once
// The level detector: a level threshold with hysteresis and a retrigger
// rule over each filtered block's level. The trigger bank's step strings
// it together with the band filter and the level curve.
#include <cstdint>

#include "triggers/trigger.hpp"

namespace vh {

// Shortest distance in frames between two firings: RetrigMs / 1000 * rate,
// rounded half away from zero and saturating, at least 1.
int64_t retriggerFrames(int64_t retrigMs, int64_t sampleRate);

// Moves the on/off state with one block's unrounded level. FramesSinceFire
// must already include the block. Returns the edge code, or 0 for none.
int32_t advanceTrigger(trigger& t, double level, int64_t retrigFrames);

} // namespace vh
