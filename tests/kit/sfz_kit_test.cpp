/*
 * Parses SFZ text held in the tests and checks the instruments that come out. The main case
 * follows settings as they pass from <global> to <group> to <region>, where the nearest one wins,
 * and then become one instrument per note. The others cover the errors, which must name the kit
 * and usually the line, and #include, where a reader passed in by the caller supplies the other
 * file's text.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/kit.hpp"

namespace vh::kit {
namespace {

// The result points into the kit, so the kit must outlive it. It is null when no instrument has
// the note, and the callers assert that before using it.
const KitInstrument* byNote(const Kit& kit, int note) {
    for (const auto& i : kit.instruments)
        if (i.note == note) return &i;
    return nullptr;
}

TEST(SfzKit, ReadsTheDrumSubset) {
    // The snare regions stand out of order on purpose, and the last regions override the key of
    // the group they are in. The <curve> and <effect> sections at the end must be passed over
    // without creating instruments.
    const std::string sfz = R"(// a drum kit
#define $SNARE 38
<control> default_path=samples/
<global> volume=-6 /* every region */
<group> key=36 group=0
<region> sample=kick/soft one.wav hivel=63
<region> sample=kick/hard.flac lovel=64 volume=0
<group> key=$SNARE seq_length=3
<region> sample=snare_3.wav seq_position=3
<region> sample=snare_1.wav seq_position=1
<region> sample=snare_2.wav seq_position=2
<group> key=f#2 group=1 off_by=2 lovel=10 // closed hat is group 2
<region> sample=hho_a.wav lorand=0 hirand=0.3
<region> sample=hho_b.wav lorand=0.3 hirand=1
<region> key=42 group=2 lovel=0 sample=hhc.wav
<region> lokey=c3 hikey=c#3 sample=tom.wav
<curve> v000=0 v127=1
<effect> type=reverb
)";
    auto r = parseSfzKit(sfz, "/kits/x", "/kits/x/kit.sfz");
    ASSERT_TRUE(r.ok()) << r.error();
    const Kit& kit = r.value();
    EXPECT_EQ(kit.name, "kit");
    ASSERT_EQ(kit.instruments.size(), 5u); // 36, 38, 42, 48, 49

    const KitInstrument* kick = byNote(kit, 36);
    ASSERT_NE(kick, nullptr);
    // With no name in the file, the instrument is called after its note: 36 is three octaves above
    // c-1, so c2.
    EXPECT_EQ(kick->name, "c2");
    ASSERT_EQ(kick->layers.size(), 2u);
    EXPECT_EQ(kick->layers[0].samples[0].path, "/kits/x/samples/kick/soft one.wav");
    EXPECT_DOUBLE_EQ(kick->layers[0].minVelocity, 0);
    // The upper bound counts the whole step: (63 + 1) / 128 * 100 = 50. The next layer's lovel
    // gives 64 / 128 * 100 = 50 as well, so no velocity falls between the two.
    EXPECT_DOUBLE_EQ(kick->layers[0].maxVelocity, 50);
    EXPECT_DOUBLE_EQ(kick->layers[1].minVelocity, 50);
    EXPECT_DOUBLE_EQ(kick->layers[1].maxVelocity, 100);
    EXPECT_NEAR(kick->layers[0].samples[0].gain, 0.501187, 1e-6); // -6 dB from <global>
    EXPECT_DOUBLE_EQ(kick->layers[1].samples[0].gain, 1);         // the region's own 0 dB

    const KitInstrument* snare = byNote(kit, 38);
    ASSERT_NE(snare, nullptr);
    ASSERT_EQ(snare->layers.size(), 1u);
    EXPECT_EQ(snare->layers[0].alternation, Alternation::InTurn);
    ASSERT_EQ(snare->layers[0].samples.size(), 3u);
    // The samples must be sorted by seq_position, not left in file order, which was 3, 1, 2.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(snare->layers[0].samples[static_cast<size_t>(i)].path,
                  "/kits/x/samples/snare_" + std::to_string(i + 1) + ".wav");

    const KitInstrument* hho = byNote(kit, 42);
    ASSERT_NE(hho, nullptr);
    // f#2 is 42: the open hat's regions and the closed one share the note;
    // the first region's groups stand for the instrument.
    EXPECT_EQ(hho->group, 1);
    EXPECT_EQ(hho->offBy, 2);
    EXPECT_FALSE(hho->selfChoke);
    // The two open samples have the same velocity range and form one layer; the closed one resets
    // lovel to 0, and the different range gives it a layer of its own.
    ASSERT_EQ(hho->layers.size(), 2u);
    EXPECT_EQ(hho->layers[0].alternation, Alternation::Random);
    // The lower bound is lovel / 128 * 100, here 7.8125, with no step added as there is for hivel.
    EXPECT_DOUBLE_EQ(hho->layers[0].minVelocity, 10.0 / 128 * 100);
    EXPECT_DOUBLE_EQ(hho->layers[0].samples[1].randomLow, 0.3);
    EXPECT_EQ(hho->layers[1].samples[0].path, "/kits/x/samples/hhc.wav");

    // A region from lokey to hikey yields one instrument per key: c3 is 48 and c#3 is 49. It does
    // so although its group has a key of its own.
    EXPECT_NE(byNote(kit, 48), nullptr);
    EXPECT_NE(byNote(kit, 49), nullptr);
}

TEST(SfzKit, RefusesBrokenFilesWithTheLine) {
    struct Case {
        const char* sfz;
        const char* message;
    } cases[] = {
        {"<region> key=36\n", "line 1: region without sample"},
        {"<region> sample=a.wav\n<region> sample=b.wav key=200\n",
         "line 2: lokey=200 is not a note"},
        {"\n\n<region> sample=a.wav lovel=x\n", "line 3: lovel=x is not a number from 0 to 127"},
        {"<region sample=a.wav\n", "line 1: header not closed"},
        {"<region> sample=a.wav /* open\n", "line 1: comment not closed"},
        {"<region> sample=a.wav\n#include \"other.sfz\"\n", "line 2: #include cannot be followed"},
        {"<region>\nsample\n", "line 2: expected opcode=value"},
        {"// nothing\n", "no regions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sfz);
        auto r = parseSfzKit(c.sfz, "/k", "/k/a.sfz");
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("kit /k/a.sfz"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    }
}

TEST(SfzKit, FollowsIncludes) {
    // Stands in for the disk. It answers to the full path only, so the test also proves that the
    // name in #include is joined to the kit's folder before the reader is called.
    auto reader = [](const std::string& path) -> Result<std::string> {
        if (path == "/k/drums/snare.sfz") return std::string("<region> key=38 sample=s.wav\n");
        return Result<std::string>::failure("cannot read kit file " + path + ": missing");
    };
    auto r = parseSfzKit("<region> key=36 sample=k.wav\n#include \"drums/snare.sfz\"\n", "/k",
                         "/k/a.sfz", reader);
    ASSERT_TRUE(r.ok()) << r.error();
    // One instrument from the main file and one from the included file: the regions of both end up
    // in the same kit.
    EXPECT_EQ(r.value().instruments.size(), 2u);
    auto bad = parseSfzKit("#include \"gone.sfz\"\n", "/k", "/k/a.sfz", reader);
    ASSERT_FALSE(bad.ok());
    // The reader's own error has to reach the caller, so that the file that could not be read is
    // named and not just the kit that includes it.
    EXPECT_NE(bad.error().find("cannot read kit file /k/gone.sfz"), std::string::npos);
}

} // namespace
} // namespace vh::kit
