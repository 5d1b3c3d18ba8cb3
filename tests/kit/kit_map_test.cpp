/*
 * Checks how a map such as "1=Kick,2=38" is turned into pairs of trigger position and instrument
 * index, and how note text becomes a number. One small kit, built in memory, serves both the
 * accepted and the refused maps; its names and notes collide deliberately, so that ambiguous
 * entries can be told from exact ones. parseNote is tested by itself at the edges of the note
 * range.
 */
#include "kit/kit_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vh::kit {
namespace {

// The tables below expect indexes into this list, so a new instrument belongs at the end. The
// separator has neither note nor layers and serves the case of an instrument that exists but
// cannot be played.
Kit testKit() {
    Kit kit;
    KitLayer one{0, 100, Alternation::InTurn, {{"a.wav", 1, 0, 1}}};
    kit.instruments = {
        {"Kick", 36, 0, 0, {one}},         {"Snare", 38, 0, 0, {one}},
        {"snare", 40, 0, 0, {one}}, // differs from Snare only in case
        {"Tom", 45, 0, 0, {one}},          {"Tom Low", 45, 0, 0, {one}}, // shares its note with Tom
        {"-- separator --", -1, 0, 0, {}},
    };
    return kit;
}

TEST(KitMap, ResolvesNamesAndNotes) {
    Kit kit = testKit();
    // Results keep the order of the map text, not that of the positions: "8=Tom Low,1=Tom" gives 8
    // first. An exact name wins over one that differs in case, so "snare" finds index 2 although
    // "Snare" comes earlier. Among the notes, d2 is 38 and E2 is 40, which are indexes 1 and 2.
    struct Case {
        const char* map;
        std::vector<std::pair<int, int>> want; // position, instrument
    } cases[] = {
        {"1=Kick", {{1, 0}}},
        {" 1 = Kick , 2=Snare,3=snare ", {{1, 0}, {2, 1}, {3, 2}}},
        {"4=KICK", {{4, 0}}},                         // one instrument in any case
        {"5=36,6=d2,7=E2", {{5, 0}, {6, 1}, {7, 2}}}, // notes: number or name
        {"8=Tom Low,1=Tom", {{8, 4}, {1, 3}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        auto r = resolveKitMap(kit, c.map);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r.value().size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(r.value()[i].position, c.want[i].first);
            EXPECT_EQ(r.value()[i].instrument, c.want[i].second);
        }
    }
}

TEST(KitMap, RefusesWrongEntries) {
    Kit kit = testKit();
    // Positions 0 and 9 lie just outside the accepted 1 to 8, and a position used twice gets the
    // same message. "SNARE" matches two names and neither exactly, so it is refused instead of
    // picking the first; note 45 is refused likewise because Tom and Tom Low share it.
    struct Case {
        const char* map;
        const char* message;
    } cases[] = {
        {"0=Kick", "position de trigger invalide"},
        {"9=Kick", "position de trigger invalide"},
        {"x=Kick", "position de trigger invalide"},
        {"1=Kick,1=Snare", "position de trigger invalide"},
        {"1=Kick,2", "kit map entry \"2\" is not position=instrument"},
        {"1=Ride", "no instrument \"Ride\" in the kit"},
        {"1=SNARE", "\"SNARE\" names several instruments of the kit: \"Snare\" \"snare\""},
        {"1=45", "\"45\" names several instruments"},
        {"1=60", "no instrument \"60\""},
        {"1=-- separator --", "has no samples"},
        {"1=", "no instrument \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        auto r = resolveKitMap(kit, c.map);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    }
}

TEST(KitMap, ParsesNotes) {
    // Octaves start at -1, so a note is (octave + 1) * 12 plus its step: c4 is 5 * 12 = 60 and g9
    // is 10 * 12 + 7 = 127. g#9 would be 128, past the range, and gives -1 like text that is no
    // note.
    const std::pair<const char*, int> cases[] = {
        {"0", 0},    {"127", 127}, {"128", -1}, {"c4", 60},  {"C4", 60},
        {"c#4", 61}, {"db4", 61},  {"c-1", 0},  {"g9", 127}, {"g#9", -1},
        {"h2", -1},  {"c", -1},    {"c4x", -1}, {"", -1},    {"-1", -1},
    };
    for (const auto& [text, note] : cases) EXPECT_EQ(parseNote(text), note) << text;
}

} // namespace
} // namespace vh::kit
