#pragma once
// Which kit instrument each trigger position plays: a comma list of
// `position=instrument`, the instrument named by its name in the kit or by
// its MIDI note (a number, or a note name such as c#2 or Eb1).
#include <string>
#include <vector>

#include "kit/kit.hpp"
#include "support/result.hpp"

namespace vh::kit {

inline constexpr int kKitPositions = 8;

struct KitMapEntry {
    int position = 0;   // 1 to kKitPositions
    int instrument = 0; // index into Kit::instruments
};

// Each position at most once; an instrument may serve several positions.
// Errors: "position de trigger invalide" for a position outside 1 to 8 or
// given twice, else a message naming the entry that is wrong.
Result<std::vector<KitMapEntry>> resolveKitMap(const Kit& kit, const std::string& map);

// A MIDI note from a number (0 to 127) or a note name (c4 is 60, as SFZ
// counts); -1 when the text is neither.
int parseNote(const std::string& text);

} // namespace vh::kit
