// RECORD through the protocol, on the simulated driver: the file's first
// frame and the onset frames of a recorded hit name the same frames, the
// mix in the file is what the driver captured, and STOP ends the take with
// its RECORD_DONE line before STOP's answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture_rig.hpp"
#include "engine_process.hpp"

namespace vhtest {
namespace {

// The samples of a float recording by channel; its bext time reference.
struct FloatTake {
    uint64_t timeReference = 0;
    int channels = 0;
    std::vector<std::vector<float>> samples;
};
uint64_t le(const std::string& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}
FloatTake readFloatTake(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FloatTake t;
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const size_t size = static_cast<size_t>(le(b, at + 4, 4));
        if (id == "fmt ") t.channels = static_cast<int>(le(b, at + 10, 2));
        if (id == "bext") t.timeReference = le(b, at + 8 + 338, 4) | le(b, at + 8 + 342, 4) << 32;
        if (id == "data" && t.channels > 0) {
            t.samples.resize(static_cast<size_t>(t.channels));
            for (size_t i = 0; i + 4 <= size && at + 8 + i + 4 <= b.size(); i += 4) {
                float f;
                std::memcpy(&f, b.data() + at + 8 + i, sizeof f);
                t.samples[(i / 4) % static_cast<size_t>(t.channels)].push_back(f);
            }
            break;
        }
        at += 8 + size + size % 2;
    }
    return t;
}

TEST(Record, TheFileLinesUpWithTheOnsetsAndStopEndsItFirst) {
    CaptureRig r("max_buffers = 1200\n"
                 "input.0 = bursts at=30000,60000 length=480 amplitude=0.5 freq=1000\n",
                 "record");
    const std::string path = dataDir() + "/record-" + testName() + ".wav";
    std::remove(hostPath(path).c_str());
    const std::string wire = vh::percentEncode(hostPath(path));
    EXPECT_EQ(r.ask("RECORD", {wire, "1,mix"}), "ERR\tASIO natif non démarré\t");
    ASSERT_EQ(r.ask("TIMELINE", {"1"}), "OK\tTIMELINE\t1");
    ASSERT_EQ(r.ask("TRIGGERS", {"1,1,20,20000,35,50,1,1"}), "OK\tTRIGGERS\t1"); // drum mode
    const std::string clip = flatClip("record-click", 100);
    ASSERT_EQ(r.ask("PRELOAD", {vh::percentEncode(hostPath(clip))}), "OK\tPRELOAD\t1");
    ASSERT_TRUE(r.start());
    const std::string missing = vh::percentEncode(hostPath(dataDir() + "/no such folder/x.wav"));
    EXPECT_EQ(r.ask("RECORD", {missing, "1"}).rfind("ERR\timpossible d'écrire ", 0), 0u);

    // From frame 20000 on, well ahead of the stream, in floats.
    const std::string answer = r.ask("RECORD", {wire, "1,mix", "32f", "20000"});
    ASSERT_EQ(answer.rfind("OK\tRECORD\t", 0), 0u) << answer;
    EXPECT_EQ(split(answer, '\t')[2], "path=" + wire + ";first=20000;channels=3");
    EXPECT_EQ(r.ask("RECORD", {wire, "1"}), "ERR\tenregistrement déjà en cours\t");
    ASSERT_EQ(r.ask("PLAY", {"click", vh::percentEncode(hostPath(clip)), "1", "45000"}),
              "OK\tPLAY\t1");
    ASSERT_TRUE(r.waitForCallbacks(1100)); // past frame 70000
    EXPECT_EQ(r.stateValue("recording"), "1");
    ASSERT_EQ(r.ask("STOP").rfind("OK\tSTATE\t", 0), 0u);
    // Read before STOP's answer was.
    const std::vector<std::string> done = r.events("RECORD_DONE");
    ASSERT_EQ(done.size(), 1u);
    const std::vector<std::string> parts = split(done[0], '\t');
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], wire);
    EXPECT_EQ(parts[1], "20000");
    EXPECT_EQ(parts[3], "0");
    EXPECT_EQ(r.stateValue("recording"), "0");
    EXPECT_EQ(r.engine->finish(), 0);

    const FloatTake take = readFloatTake(path);
    ASSERT_EQ(take.channels, 3);
    EXPECT_EQ(take.timeReference, 20000u);
    const int64_t frames = std::stoll(parts[2]);
    ASSERT_EQ(static_cast<int64_t>(take.samples[0].size()), frames);
    EXPECT_GE(frames, 70000 - 20000);

    // Where each burst begins in the file, by the time reference, and the
    // onset frame the engine reported for it.
    std::vector<int64_t> starts;
    for (int64_t i = 0; i < frames; ++i) {
        const bool sounding = take.samples[0][static_cast<size_t>(i)] != 0.0f;
        const bool before = i > 0 && take.samples[0][static_cast<size_t>(i - 1)] != 0.0f;
        if (sounding && !before) starts.push_back(20000 + i);
    }
    ASSERT_GE(starts.size(), 2u);
    // The sine starts at phase 0: its first sample is 0, the second is not.
    EXPECT_EQ(starts[0], 30001);
    std::vector<int64_t> onsets;
    for (const std::string& payload : r.events("EDGES"))
        for (const std::string& item : split(payload, ',')) {
            const std::vector<std::string> p = split(item, ':');
            if (p.size() == 4 && p[1] == "1") onsets.push_back(std::stoll(p[3]));
        }
    ASSERT_GE(onsets.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const int64_t burst = k == 0 ? 30000 : 60000;
        // The onset names its hit's sub-block; in the file, at onset - first,
        // the hit is there.
        EXPECT_LE(std::llabs(onsets[k] - burst), 16);
        const size_t at = static_cast<size_t>(std::max(onsets[k], burst + 1) - 20000);
        EXPECT_NE(take.samples[0][at], 0.0f);
        EXPECT_EQ(take.samples[0][static_cast<size_t>(burst - 1 - 20000)], 0.0f);
    }

    // The mix is what the driver captured, frame for frame.
    const std::vector<double> captured = r.capture(1);
    ASSERT_GE(static_cast<int64_t>(captured.size()), 20000 + frames);
    int64_t clicks = 0;
    for (int64_t i = 0; i < frames; ++i) {
        const double played = captured[static_cast<size_t>(20000 + i)];
        ASSERT_EQ(take.samples[1][static_cast<size_t>(i)], static_cast<float>(played)) << i;
        ASSERT_EQ(take.samples[2][static_cast<size_t>(i)], static_cast<float>(played)) << i;
        if (played != 0.0) ++clicks;
    }
    EXPECT_EQ(clicks, 100);
    EXPECT_EQ(take.samples[1][45000 - 20000], kClipValue);
}

} // namespace
} // namespace vhtest
