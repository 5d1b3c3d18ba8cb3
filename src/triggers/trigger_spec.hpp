#pragma once
// Reading a TRIGGERS table from its text: entries separated by ';', fields
// by ','. Entries with fewer than seven fields are skipped; past eight
// entries the rest is ignored. The older fields never fail (a field that is
// not a number takes its default, values are clamped into their limits);
// fields 13 and 14 refuse what is not a number inside their limits.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "triggers/trigger.hpp"

namespace vh {

struct TriggerSpec {
    std::vector<trigger> table; // settings only: set up for a rate before use
    int64_t refused = 0;        // 0, or the position of the first refused entry
};
TriggerSpec readTriggerSpec(std::string_view spec);

// Drum mode's fields 9 to 12 from up to four fields (fewer, or none, leave
// the rest at their defaults); each is clamped into its range, and one that
// does not read as a number (or reads as not-a-number) is the default.
drumSettings parseDrumSettings(const std::string_view* fields, size_t count);

} // namespace vh
