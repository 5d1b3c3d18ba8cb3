// An SFZ kit written over the samples of Debian's Hydrogen kits (WAV from
// GMRockKit, FLAC from TR808EmulationKit): velocity layers, samples in turn
// and at random, a hi-hat choke group, #define, and every sample decoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/host_path.hpp"
#include "kit/kit.hpp"
#include "kit/kit_map.hpp"
#include "kit/kit_samples.hpp"
#include "playback/scratch_dir.hpp"

namespace vh::kit {
namespace {

// The trailing slash is needed: file names are appended to it directly, both here and through
// default_path in the kit.
const char* const kKits = "/usr/share/hydrogen/data/drumkits/";

// Writes five regions that cover velocities 1 to 127 without gap or overlap: 1-25, 26-50, 51-80,
// 81-110 and 111-127. They carry no key, so they must follow a <group> that sets one, and $ROCK
// must be defined earlier in the same file.
std::string velocityLayers(const std::string& stem) {
    const char* names[] = {"Softest", "Soft", "Med", "Hard", "Hardest"};
    const int top[] = {25, 50, 80, 110, 127};
    std::string out;
    int low = 1;
    for (int i = 0; i < 5; ++i) {
        out += "<region> lovel=" + std::to_string(low) + " hivel=" + std::to_string(top[i]) +
               " sample=$ROCK/" + stem + "-" + names[i] + ".wav\n";
        // Both ends of an SFZ velocity range are included, so the next one starts one higher.
        low = top[i] + 1;
    }
    return out;
}

TEST(SfzCorpus, AKitOverDebianSamplesLoads) {
    // One file from each of the two kits stands for the whole kit. Without them the test is
    // skipped, not failed.
    if (!std::filesystem::exists(std::string(kKits) + "GMRockKit/Kick-Med.wav") ||
        !std::filesystem::exists(std::string(kKits) + "TR808EmulationKit/808_Clap.flac"))
        GTEST_SKIP() << "Hydrogen's kits are not installed";
    // Each block of regions takes its key and choke groups from the <group> line just before it,
    // so the order of the pieces matters. The sample paths are default_path plus the text after
    // sample=, which lets the kit file live in a scratch folder far from its samples.
    std::string sfz = "// rock kit with 808 extras\n"
                      "#define $ROCK GMRockKit\n"
                      "<control> default_path=" +
                      testing::hostPath(kKits) +
                      "\n"
                      "<global> volume=-3\n"
                      "<group> key=36\n" +
                      velocityLayers("Kick") + "<group> key=38 volume=0\n" +
                      velocityLayers("Snare") + "<group> key=42 group=1 off_by=2\n" +
                      velocityLayers("HatClosed") + "<group> key=46 group=2 off_by=1\n" +
                      velocityLayers("HatOpen") + "<group> key=51 seq_length=5 group=3 off_by=3\n";
    // One region for each step of seq_length=5. They share one velocity range, so they are
    // expected as a single layer of five samples.
    for (int i = 1; i <= 5; ++i)
        sfz += "<region> seq_position=" + std::to_string(i) + " sample=$ROCK/24Ride-" +
               std::to_string(i) + ".wav\n";
    // The last region sets its own key, which overrides the group's 39 and makes the long kick an
    // instrument of its own.
    sfz += "<group> key=39\n"
           "<region> lorand=0 hirand=0.5 sample=TR808EmulationKit/808_Clap.flac\n"
           "<region> lorand=0.5 hirand=1 sample=GMRockKit/HandClap.wav\n"
           "<region> key=35 sample=TR808EmulationKit/808_Kick_Long.flac\n";
    testing::ScratchDir dir;
    const std::string path = dir.write("rock.sfz", sfz);
    auto kit = readKit(path);
    ASSERT_TRUE(kit.ok()) << kit.error();
    EXPECT_EQ(kit.value().name, "rock");
    // One instrument for each key: 36, 38, 42, 46, 51, 39 and 35.
    ASSERT_EQ(kit.value().instruments.size(), 7u);
    // Notes are given both as numbers and as names: d2 is 38 and b1 is 35. The entries come back
    // in the order written, so map.value()[2] is the closed hat, [4] the ride and [5] the clap.
    auto map = resolveKitMap(kit.value(), "1=36,2=d2,3=42,4=46,5=51,6=39,7=b1");
    ASSERT_TRUE(map.ok()) << map.error();
    const auto& hat = kit.value().instruments[static_cast<size_t>(map.value()[2].instrument)];
    EXPECT_EQ(hat.layers.size(), 5u);
    EXPECT_EQ(hat.group, 1);
    EXPECT_EQ(hat.offBy, 2);
    const auto& ride = kit.value().instruments[static_cast<size_t>(map.value()[4].instrument)];
    ASSERT_EQ(ride.layers.size(), 1u);
    // The ride is in group 3 and cut by group 3, so a new stroke silences the previous one. The
    // hat's group 1 is cut by group 2, so its own strokes may overlap.
    EXPECT_TRUE(ride.selfChoke);
    EXPECT_FALSE(hat.selfChoke);
    EXPECT_EQ(ride.layers[0].samples.size(), 5u);
    const auto& clap = kit.value().instruments[static_cast<size_t>(map.value()[5].instrument)];
    EXPECT_EQ(clap.layers[0].alternation, Alternation::Random);

    auto clips = decodeKitSamples(kit.value());
    ASSERT_TRUE(clips.ok()) << clips.error();
    // Four drums of 5 layers give 20, the ride 5, the two claps and the long kick 3.
    EXPECT_EQ(clips.value().size(), 28u);

    // One sample missing: the whole kit is refused, naming it.
    std::string broken = sfz + "<region> key=60 sample=GMRockKit/Gone.wav\n";
    // Reading the kit succeeds because it does not open the samples; the missing one is found only
    // when they are decoded.
    auto brokenKit = readKit(dir.write("broken.sfz", broken));
    ASSERT_TRUE(brokenKit.ok()) << brokenKit.error();
    auto none = decodeKitSamples(brokenKit.value());
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().find("cannot read kit sample"), std::string::npos) << none.error();
    EXPECT_NE(none.error().find("GMRockKit/Gone.wav"), std::string::npos) << none.error();
}

} // namespace
} // namespace vh::kit
