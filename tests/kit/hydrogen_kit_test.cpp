/*
 * Builds drumkit.xml documents as strings and checks what parseHydrogenKit makes of them: one kit
 * whose values must come out scaled, multiplied and grouped, and a table of broken documents that
 * must be refused with a precise message. Two helpers write the XML, layer() giving the innermost
 * element and drumkit() wrapping the instruments that hold it. No sample file is created, so the
 * parse has to succeed on the paths alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/kit.hpp"

namespace vh::kit {
namespace {

// Both arguments go in verbatim, so they must already be XML. The kit name carries an entity,
// which lets the caller check that "&amp;amp;" style text is decoded and not copied through.
std::string drumkit(const std::string& components, const std::string& instruments) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<drumkit_info xmlns=\"http://www.hydrogen-music.org/drumkit\">\n"
           " <name>Test &amp; Kit</name>\n"
           " <componentList>" +
           components +
           "</componentList>\n"
           " <instrumentList>\n" +
           instruments + " </instrumentList>\n</drumkit_info>\n";
}

// The range and the gain are passed as text so that a test can write exactly what the parser sees,
// including ranges it must refuse. Hydrogen's own scale here is 0 to 1.
std::string layer(const std::string& file, const std::string& lo, const std::string& hi,
                  const std::string& gain = "1") {
    return "<layer><filename>" + file + "</filename><min>" + lo + "</min><max>" + hi +
           "</max><gain>" + gain + "</gain><pitch>0</pitch></layer>";
}

// One document mixes the ways a kit can name its samples, so each instrument below exercises a
// different path through the parser. The order of the instruments in the XML is the order of the
// indexes used in the checks.
TEST(HydrogenKit, ReadsInstrumentsLayersGainsAndGroups) {
    const std::string xml = drumkit(
        "<drumkitComponent><id>0</id><name>Main</name><volume>0.5</volume></drumkitComponent>",
        // Components (current kits): gains multiply, ranges scale to 0-100.
        "<instrument><id>0</id><name>Kick</name><volume>0.8</volume><gain>2</gain>"
        "<muteGroup>-1</muteGroup><midiOutNote>36</midiOutNote>"
        "<sampleSelectionAlgo>VELOCITY</sampleSelectionAlgo>"
        "<instrumentComponent><component_id>0</component_id><gain>1.5</gain>" +
            layer("kick soft.wav", "0", "0.25", "0.5") + layer("sub/kick-hard.flac", "0.25", "1") +
            "</instrumentComponent></instrument>"
            // Layers straight in the instrument (older kits); a mute group; the
            // same range twice gives one layer of two samples, played at random.
            "<instrument><id>1</id><name>Hat Open</name><volume>1</volume><gain>1</gain>"
            "<muteGroup>0</muteGroup><midiOutNote>46</midiOutNote>"
            "<sampleSelectionAlgo>RANDOM</sampleSelectionAlgo>" +
            layer("ho1.wav", "0", "1") + layer("ho2.wav", "0", "1") +
            "</instrument>"
            // The oldest form: one filename; no note.
            "<instrument><id>2</id><name>Clap</name><filename>sub\\clap.wav</filename>"
            "<volume>1</volume><gain>1</gain></instrument>"
            // A separator with no samples.
            "<instrument><id>3</id><name>-- toms --</name><volume>1</volume></instrument>");
    auto r = parseHydrogenKit(xml, "/kits/test", "/kits/test/drumkit.xml");
    ASSERT_TRUE(r.ok()) << r.error();
    const Kit& kit = r.value();
    EXPECT_EQ(kit.name, "Test & Kit");
    ASSERT_EQ(kit.instruments.size(), 4u);

    const KitInstrument& kick = kit.instruments[0];
    EXPECT_EQ(kick.name, "Kick");
    EXPECT_EQ(kick.note, 36);
    // Mute groups move up by one, which leaves 0 free to mean no group: -1 becomes 0 here, and the
    // hat's mute group 0 becomes 1.
    EXPECT_EQ(kick.group, 0);
    ASSERT_EQ(kick.layers.size(), 2u);
    // Ranges are multiplied by 100, so 0 to 0.25 becomes 0 to 25. The next layer starts at the
    // same 25, and the two meet without a gap.
    EXPECT_DOUBLE_EQ(kick.layers[0].minVelocity, 0);
    EXPECT_DOUBLE_EQ(kick.layers[0].maxVelocity, 25);
    EXPECT_DOUBLE_EQ(kick.layers[1].minVelocity, 25);
    EXPECT_DOUBLE_EQ(kick.layers[1].maxVelocity, 100);
    EXPECT_EQ(kick.layers[0].samples[0].path, "/kits/test/kick soft.wav");
    EXPECT_EQ(kick.layers[1].samples[0].path, "/kits/test/sub/kick-hard.flac");
    // instrument gain x volume x layer gain x component gain x component volume
    EXPECT_DOUBLE_EQ(kick.layers[0].samples[0].gain, 2 * 0.8 * 0.5 * 1.5 * 0.5);
    // The products are 0.6 for the soft layer and 1.2 for the hard one, so a gain above 1 is kept
    // and not clamped. EXPECT_DOUBLE_EQ allows a few units in the last place, so the order of the
    // multiplications does not matter.
    EXPECT_DOUBLE_EQ(kick.layers[1].samples[0].gain, 2 * 0.8 * 1 * 1.5 * 0.5);

    const KitInstrument& hat = kit.instruments[1];
    EXPECT_EQ(hat.group, 1);
    // The group is cut by itself, yet selfChoke stays false. An SFZ kit with equal group and
    // off_by gets selfChoke true, so the two formats must not be merged on this point.
    EXPECT_EQ(hat.offBy, 1);
    EXPECT_FALSE(hat.selfChoke);
    ASSERT_EQ(hat.layers.size(), 1u);
    EXPECT_EQ(hat.layers[0].alternation, Alternation::Random);
    ASSERT_EQ(hat.layers[0].samples.size(), 2u);
    // Two samples of one range share the random span equally: 0 to 0.5 for the first and 0.5 to 1
    // for the second.
    EXPECT_DOUBLE_EQ(hat.layers[0].samples[0].randomHigh, 0.5);
    EXPECT_DOUBLE_EQ(hat.layers[0].samples[1].randomLow, 0.5);
    EXPECT_DOUBLE_EQ(hat.layers[0].samples[1].randomHigh, 1);

    const KitInstrument& clap = kit.instruments[2];
    // An instrument without midiOutNote gets -1, which is no valid note, and not 0, which is one.
    EXPECT_EQ(clap.note, -1);
    ASSERT_EQ(clap.layers.size(), 1u);
#ifndef _WIN32
    // The file holds a single backslash as separator. It becomes a slash where the backslash is
    // not a separator, and stays as written on Windows.
    EXPECT_EQ(clap.layers[0].samples[0].path, "/kits/test/sub/clap.wav");
#else
    EXPECT_EQ(clap.layers[0].samples[0].path, "/kits/test/sub\\clap.wav");
#endif
    // The separator is kept as an instrument without layers, so the indexes still follow the file.
    // It adds nothing to the paths: 2 + 2 + 1 + 0 gives 5.
    EXPECT_TRUE(kit.instruments[3].layers.empty());
    EXPECT_EQ(kit.samplePaths().size(), 5u);
}

TEST(HydrogenKit, RefusesBrokenKitsWithTheReason) {
    // Left open on purpose: each case that uses it appends its own content and the closing tag.
    const std::string kick = "<instrument><id>0</id><name>Kick</name>";
    // The message is a fragment that the error must contain. Instruments and layers are counted
    // from 1 in it, so the instrument with id 0 is reported as instrument 1. In the malformed
    // document the wrong closing tag stands on the fourth line, and that is the line to be named.
    struct Case {
        const char* what;
        std::string xml;
        const char* message;
    } cases[] = {
        {"malformed XML", "<drumkit_info>\n<name>x</name>\n<instrumentList>\n</drumkit_info>",
         "XML error on line 4"},
        {"another document", "<song><name>x</name></song>", "not a Hydrogen drumkit.xml"},
        {"no instruments", drumkit("", ""), "no instruments"},
        {"bad number", drumkit("", kick + "<volume>loud</volume></instrument>"),
         "instrument 1 \"Kick\": <volume> is not a number: \"loud\""},
        {"range upside down", drumkit("", kick + layer("a.wav", "0.7", "0.2") + "</instrument>"),
         "layer 1: velocity range 0.7 to 0.2 is not within 0 to 1"},
        {"range past 1", drumkit("", kick + layer("a.wav", "0", "1.5") + "</instrument>"),
         "not within 0 to 1"},
        {"no filename", drumkit("", kick + "<layer><min>0</min><max>1</max></layer></instrument>"),
         "layer 1: no <filename>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parseHydrogenKit(c.xml, "/k", "/k/drumkit.xml");
        ASSERT_FALSE(r.ok());
        // The file comes first in the message whatever the cause, so the reader knows which kit to
        // open.
        EXPECT_NE(r.error().find("kit /k/drumkit.xml: "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    }
}

} // namespace
} // namespace vh::kit
