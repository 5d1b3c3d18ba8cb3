// The stream's clock through the protocol, on the simulated driver: TIMELINE
// puts the frame of each edge and finished voice on its line, CLOCK maps the
// latest buffer to the wall clock, PLAY at a frame lands on that very frame
// of the captured output, and a driver that drops buffers (sample positions
// with a gap) keeps later frames right and counts what it skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "capture_rig.hpp"
#include "engine_process.hpp"

namespace vhtest {
namespace {

std::map<std::string, std::string> keyValues(const std::string& payload) {
    std::map<std::string, std::string> out;
    for (const std::string& item : split(payload, ';')) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

// "position:code:level:frame" items of every EDGES line, as numbers.
struct EdgeItem {
    int position, code, level;
    int64_t frame;
};
std::vector<EdgeItem> edgeItems(CaptureRig& r) {
    std::vector<EdgeItem> out;
    for (const std::string& payload : r.events("EDGES"))
        for (const std::string& item : split(payload, ',')) {
            const std::vector<std::string> p = split(item, ':');
            EXPECT_EQ(p.size(), 4u) << item;
            if (p.size() != 4) continue;
            out.push_back({std::stoi(p[0]), std::stoi(p[1]), std::stoi(p[2]), std::stoll(p[3])});
        }
    return out;
}

int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(Timeline, FramesOnEdgesAndFinishedVoicesAndPlayAtAFrame) {
    // The same bursts on both inputs: at a buffer's first frame, just into
    // one, and late in one.
    const std::string at = "3200,6416,9640";
    CaptureRig r("max_buffers = 1500\n"
                 "input.0 = bursts at=" +
                     at +
                     " length=480 amplitude=0.5 freq=1000\n"
                     "input.1 = bursts at=" +
                     at + " length=480 amplitude=0.5 freq=1000\n",
                 "timeline");
    const std::string clip = flatClip("timeline-click", 100);
    EXPECT_EQ(r.ask("CLOCK"), "ERR\tASIO natif non démarré\t");
    EXPECT_EQ(r.ask("TIMELINE", {"1"}), "OK\tTIMELINE\t1");
    // Input 1: the level detector; input 2: drum mode.
    ASSERT_EQ(r.ask("TRIGGERS", {"1,1,20,20000,35,50,1;2,2,20,20000,35,50,1,1"}),
              "OK\tTRIGGERS\t1");
    ASSERT_EQ(r.ask("PRELOAD", {vh::percentEncode(hostPath(clip))}), "OK\tPRELOAD\t1");
    ASSERT_TRUE(r.start());

    const std::vector<std::string> clock = split(r.ask("CLOCK"), '\t');
    ASSERT_EQ(clock.size(), 3u);
    ASSERT_EQ(clock[1], "CLOCK");
    std::map<std::string, std::string> now = keyValues(clock[2]);
    EXPECT_EQ(now["rate"], "48000");
    EXPECT_EQ(now["buffer"], "64");
    const int64_t frame = std::stoll(now["frame"]);
    EXPECT_EQ(frame % kFrames, 0);
    // The event lines' clock, to the microsecond: near this process's own.
    EXPECT_LT(std::llabs(std::stoll(now["time"]) - wallMicros()), 60'000'000);

    // Two clicks over a second ahead (room for a slow machine): one inside a buffer, one on a
    // buffer's first frame; and one whose frame has gone by.
    const int64_t inside = frame + 1000 * kFrames + 17;
    const int64_t onBoundary = frame + 1020 * kFrames;
    const std::string path = vh::percentEncode(hostPath(clip));
    ASSERT_EQ(r.ask("PLAY", {"in", path, "1", std::to_string(inside)}), "OK\tPLAY\t1");
    ASSERT_EQ(r.ask("PLAY", {"edge", path, "0.5", std::to_string(onBoundary)}), "OK\tPLAY\t1");
    EXPECT_EQ(r.stateValue("voices"), "2"); // counted while they wait
    ASSERT_TRUE(r.waitForEvents("TAVRI_DONE", 2));
    ASSERT_EQ(r.ask("PLAY", {"past", path, "1", "64"}), "OK\tPLAY\t1");
    ASSERT_TRUE(r.waitForEvents("TAVRI_DONE", 3));
    EXPECT_EQ(r.stateValue("late"), "1");
    ASSERT_TRUE(r.waitForCallbacks(1500));
    r.ask("STOP");
    EXPECT_EQ(r.engine->finish(), 0);

    const std::vector<std::string> done = r.events("TAVRI_DONE");
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0], "in\t" + std::to_string(inside + 100));
    EXPECT_EQ(done[1], "edge\t" + std::to_string(onBoundary + 100));
    const std::vector<std::string> past = split(done[2], '\t');
    ASSERT_EQ(past.size(), 2u);
    const int64_t pastStart = std::stoll(past[1]) - 100;
    EXPECT_EQ(pastStart % kFrames, 0); // at the first frame of its buffer
    EXPECT_GT(pastStart, onBoundary);

    // Each click's first sample is its frame of the output.
    EXPECT_EQ(
        compare(r.capture(1), expectedOutput(1500 * kFrames, {{inside, 100, kClipValue},
                                                              {onBoundary, 100, kClipValue / 2},
                                                              {pastStart, 100, kClipValue}})),
        "");

    // Level detector: the first frame of the buffer that crossed; drum
    // mode: the hit's sub-block, within 1/3 ms of the burst's first frame.
    const int64_t bursts[] = {3200, 6416, 9640};
    std::vector<int64_t> level, drum;
    for (const EdgeItem& e : edgeItems(r)) {
        if (e.code != 1) continue;
        (e.position == 1 ? level : drum).push_back(e.frame);
    }
    ASSERT_EQ(level.size(), 3u);
    ASSERT_EQ(drum.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "burst at " << bursts[k]);
        EXPECT_EQ(level[k], bursts[k] / kFrames * kFrames);
        EXPECT_LE(std::llabs(drum[k] - bursts[k]), 16);
    }
}

// A driver that drops a buffer before every 10th callback: its sample
// positions jump, the engine's frames follow them, and STATE counts the
// frames skipped. A burst after several drops still names its own frame.
TEST(Timeline, FramesFollowTheDriversSamplePositionAcrossDroppedBuffers) {
    CaptureRig r("max_buffers = 100\ncallbacks = timeinfo\nfault.skip_every = 10\n"
                 "input.0 = bursts at=3200 length=480 amplitude=0.5 freq=1000\n",
                 "timeline");
    EXPECT_EQ(r.ask("TIMELINE", {"1"}), "OK\tTIMELINE\t1");
    ASSERT_EQ(r.ask("TRIGGERS", {"1,1,20,20000,35,50,1"}), "OK\tTRIGGERS\t1");
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.waitForCallbacks(100));
    ASSERT_TRUE(r.waitForEvents("EDGES", 1));
    // Callback n reads buffer n - 1 + n / 10 of the driver's count.
    EXPECT_EQ(r.stateValue("skipped"), std::to_string(10 * kFrames));
    EXPECT_EQ(r.stateValue("frame"), std::to_string((99 + 10) * kFrames));
    r.ask("STOP");
    EXPECT_EQ(r.engine->finish(), 0);
    const std::vector<EdgeItem> edges = edgeItems(r);
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges[0].code, 1);
    EXPECT_EQ(edges[0].frame, 3200);
}

} // namespace
} // namespace vhtest
