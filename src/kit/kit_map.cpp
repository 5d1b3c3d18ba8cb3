/*
 * Resolves a text such as "1=Kick, 2=38" into pairs of trigger position and instrument index.
 * resolveKitMap cuts the text at commas and checks the position, then findInstrument looks for the
 * name and falls back on parseNote. The first bad entry ends the work, and no partial map is
 * returned.
 */
#include "kit/kit_map.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vh::kit {
namespace {

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The instrument an entry names: its exact name, else its name in any case
// when only one instrument has it, else its note. -1 with the error set.
int findInstrument(const Kit& kit, const std::string& what, std::string& error) {
    // An exact match wins at once, so of two instruments with the same name the first is taken and
    // no ambiguity is reported.
    for (size_t i = 0; i < kit.instruments.size(); ++i)
        if (kit.instruments[i].name == what) return static_cast<int>(i);
    std::vector<int> found;
    for (size_t i = 0; i < kit.instruments.size(); ++i)
        if (lower(kit.instruments[i].name) == lower(what)) found.push_back(static_cast<int>(i));
    // Notes are tried only when no name fits: an instrument called "36" goes before one whose note
    // is 36. A note shared by several instruments is ambiguous and ends in the error below.
    if (found.empty()) {
        int note = parseNote(what);
        if (note >= 0)
            for (size_t i = 0; i < kit.instruments.size(); ++i)
                if (kit.instruments[i].note == note) found.push_back(static_cast<int>(i));
    }
    if (found.size() == 1) return found.front();
    if (found.empty()) {
        error = "no instrument \"" + what + "\" in the kit";
        return -1;
    }
    error = "\"" + what + "\" names several instruments of the kit:";
    for (int i : found) error += " \"" + kit.instruments[static_cast<size_t>(i)].name + "\"";
    return -1;
}

} // namespace

int parseNote(const std::string& text) {
    if (text.empty()) return -1;
    int value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text that is a whole number is settled here; "200" gives -1 and is not tried as a note name.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size())
        return value >= 0 && value <= 127 ? value : -1;
    // Semitones above the c of the same octave, indexed from the letter a.
    static const int steps[] = {9, 11, 0, 2, 4, 5, 7}; // a b c d e f g
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    if (letter < 'a' || letter > 'g') return -1;
    int note = steps[letter - 'a'];
    size_t i = 1;
    // The first letter is already used up, so a b here means flat: "bb1" is 11 - 1 = 10 in octave
    // 1, which makes 34.
    if (i < text.size() && text[i] == '#')
        ++note, ++i;
    else if (i < text.size() && text[i] == 'b')
        --note, ++i;
    int octave = 0;
    r = std::from_chars(text.data() + i, text.data() + text.size(), octave);
    if (i == text.size() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return -1;
    // c4 is 60, c-1 is 0.
    int midi = (octave + 1) * 12 + note;
    // c#2 is 3 * 12 + 1 = 37. A flat may cross the octave, as cb4 gives 59. g9 is 127, the
    // highest, and g#9 gives -1.
    return midi >= 0 && midi <= 127 ? midi : -1;
}

Result<std::vector<KitMapEntry>> resolveKitMap(const Kit& kit, const std::string& map) {
    using R = Result<std::vector<KitMapEntry>>;
    std::vector<KitMapEntry> out;
    // A blank map is valid and yields no entries.
    if (trim(map).empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t comma = map.find(',', start);
        // At the last entry comma is npos, and substr then takes the rest. A trailing comma leaves
        // an empty entry, which fails for want of '='.
        std::string entry = trim(map.substr(start, comma - start));
        size_t eq = entry.find('=');
        if (eq == std::string::npos)
            return R::failure("kit map entry \"" + entry + "\" is not position=instrument");
        std::string pos = trim(entry.substr(0, eq));
        int position = 0;
        auto r = std::from_chars(pos.data(), pos.data() + pos.size(), position);
        bool taken = std::any_of(out.begin(), out.end(),
                                 [&](const KitMapEntry& e) { return e.position == position; });
        if (r.ec != std::errc() || r.ptr != pos.data() + pos.size() || position < 1 ||
            position > kKitPositions || taken)
            return R::failure("position de trigger invalide");
        // Only the first '=' splits the entry, so an instrument name may contain one, but not a
        // comma.
        std::string what = trim(entry.substr(eq + 1));
        std::string error;
        int index = findInstrument(kit, what, error);
        if (index < 0) return R::failure(error);
        // A position mapped to an instrument without layers would have nothing to play.
        if (kit.instruments[static_cast<size_t>(index)].layers.empty())
            return R::failure("instrument \"" + what + "\" of the kit has no samples");
        out.push_back({position, index});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

} // namespace vh::kit
