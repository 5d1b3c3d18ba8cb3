// Every kit Debian ships for Hydrogen (hydrogen-data, hydrogen-drumkits-
// effects) is read and every sample it names is decoded: WAV and FLAC of
// 16 and 24 bits, mono and stereo, 44.1 to 96 kHz.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/host_path.hpp"
#include "kit/kit.hpp"
#include "kit/kit_samples.hpp"

namespace vh::kit {
namespace {

const char* const kKitsFolder = "/usr/share/hydrogen/data/drumkits";

TEST(HydrogenCorpus, EveryKitLoadsWithAllItsSamples) {
    std::vector<std::string> kits;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kKitsFolder, ec))
        if (std::filesystem::exists(entry.path() / "drumkit.xml"))
            kits.push_back(entry.path().filename().string());
    if (kits.empty()) GTEST_SKIP() << "no Hydrogen kits in " << kKitsFolder;
    // The kits of both packages.
    for (const char* expected : {"GMRockKit", "TR808EmulationKit", "belofilms_GuitarStrums"})
        EXPECT_NE(std::find(kits.begin(), kits.end(), expected), kits.end()) << expected;
    for (const std::string& name : kits) {
        SCOPED_TRACE(name);
        auto kit = readKit(testing::hostPath(std::string(kKitsFolder) + "/" + name));
        ASSERT_TRUE(kit.ok()) << kit.error();
        size_t layers = 0;
        for (const auto& i : kit.value().instruments) {
            layers += i.layers.size();
            for (const auto& l : i.layers) {
                EXPECT_LE(l.minVelocity, l.maxVelocity);
                EXPECT_GE(l.minVelocity, 0);
                EXPECT_LE(l.maxVelocity, 100);
            }
        }
        EXPECT_GT(layers, 0u);
        auto clips = decodeKitSamples(kit.value());
        ASSERT_TRUE(clips.ok()) << clips.error();
        EXPECT_EQ(clips.value().size(), kit.value().samplePaths().size());
        for (const auto& c : clips.value()) {
            EXPECT_GT(c.clip.Frames(), 0) << c.path;
            EXPECT_GE(c.clip.SampleRate, 22050) << c.path;
        }
    }
}

} // namespace
} // namespace vh::kit
