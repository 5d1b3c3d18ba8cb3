// RECORD on an engine driven buffer by buffer: the take holds the inputs
// and the mix frame for frame from its first frame, a stalled writer loses
// nothing while the ring holds out and keeps the timeline when it does not,
// a write that fails ends the take with RECORD_FAILED while the engine
// goes on, and what RECORD refuses leaves everything as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#endif

#include "playback/scratch_dir.hpp"
#include "protocol/fields.hpp"
#include "recording/record_rig.hpp"
#include "recording/take_file.hpp"

namespace vh::testing {
namespace {

std::string payloadValue(const std::string& payload, const std::string& key) {
    for (std::string_view item : splitFields(payload, ';'))
        if (item.substr(0, key.size() + 1) == key + "=")
            return std::string(item.substr(key.size() + 1));
    return "<no " + key + ">";
}

// The fields after the time of the one event line of a kind.
std::vector<std::string> eventParts(const vhtest::StdoutCapture& out, const std::string& kind) {
    const std::vector<std::string> lines = out.events(kind);
    if (lines.size() != 1) return {"<" + std::to_string(lines.size()) + " lines>"};
    std::vector<std::string> f = vhtest::tabFields(lines[0]);
    return std::vector<std::string>(f.begin() + 3, f.end());
}

// "" when the file's channel c holds the rig's input `input` (0 based) from
// stream frame `first` on, for frames [from, to) of the file.
std::string inputMismatch(const TakeFile& t, int c, int input, int64_t first, int64_t from,
                          int64_t to, bool floating) {
    for (int64_t i = from; i < to; ++i) {
        const int32_t want = inputCode(first + i, input);
        const bool same =
            floating ? t.value(i, c) == static_cast<float>(want / 8388608.0) : t.code(i, c) == want;
        if (!same)
            return "channel " + std::to_string(c) + " differs at file frame " + std::to_string(i);
    }
    return "";
}

struct TakeCase {
    const char* name;
    const char* format;
    int32_t outputCode;
    int64_t startAhead; // frames ahead of the stream; 0: the next buffer
};

class Takes : public ::testing::TestWithParam<TakeCase> {};

TEST_P(Takes, InputsAndMixFrameForFrameFromTheFirstFrame) {
    const TakeCase& k = GetParam();
    ScratchDir dir;
    const std::string path = dir.path("take.wav");
    RecordRig rig(4, k.outputCode);
    rig.cycles(10);
    const int64_t start = k.startAhead > 0 ? rig.nextFrame() + k.startAhead : 0;
    const Result<std::string> r = rig.record(path, "3,1,mix", k.format, start);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(payloadValue(r.value(), "path"), percentEncode(path));
    EXPECT_EQ(payloadValue(r.value(), "channels"), "4");
    const int64_t first = std::stoll(payloadValue(r.value(), "first"));
    if (start > 0) {
        EXPECT_EQ(first, start);
    }
    rig.cycles(400);
    const int64_t end = rig.nextFrame();
    const Result<std::string> stopped = rig.h.record("", "", "");
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped.value(), r.value());

    // The done line is out when RECORD's answer to stop is.
    const std::vector<std::string> done = eventParts(rig.out, "RECORD_DONE");
    const int64_t frames = end - first;
    EXPECT_EQ(done, (std::vector<std::string>{percentEncode(path), std::to_string(first),
                                              std::to_string(frames), "0"}));
    const TakeFile t = readTake(path);
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(t.timeReference, static_cast<uint64_t>(first));
    EXPECT_EQ(t.channels, 4);
    EXPECT_EQ(t.rate, 48000);
    ASSERT_EQ(t.frames, frames);
    const bool floating = std::string(k.format) == "32f";
    EXPECT_EQ(inputMismatch(t, 0, 2, first, 0, frames, floating), "");
    EXPECT_EQ(inputMismatch(t, 1, 0, first, 0, frames, floating), "");
    // The mix as the outputs held it: a 24-bit driver's codes exactly.
    for (int64_t i = 0; i < frames; ++i)
        for (int side = 0; side < 2; ++side) {
            const double played = rig.played(side, first + i);
            if (floating)
                ASSERT_EQ(t.value(i, 2 + side), static_cast<float>(played)) << i;
            else
                ASSERT_EQ(t.code(i, 2 + side), static_cast<int32_t>(played * 8388608.0)) << i;
        }
    EXPECT_NE(rig.played(0, first + 100), 0.0); // the voice does sound
}

INSTANTIATE_TEST_SUITE_P(
    Recording, Takes,
    ::testing::Values(TakeCase{"pcm24_next_buffer", "24", Int32LSB24, 0},
                      TakeCase{"pcm24_mid_buffer", "", Int24LSB, 1000 + 17},
                      TakeCase{"float_at_a_buffer", "32f", Int32LSB24, 640},
                      // Outputs whose samples take other sizes
                      // than the inputs' in the take's ring.
                      TakeCase{"pcm24_from_16_bit_outputs", "24", Int16LSB, 0},
                      TakeCase{"float_from_64_bit_outputs", "32f", Float64LSB, 100 + 5}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

TEST(Recording, AStalledWriterLosesNothingWhileTheRingHoldsAndKeepsTheTimeline) {
    struct Case {
        double stalledSeconds;
        bool drops;
    };
    for (const Case k : {Case{1.0, false}, Case{5.0, true}}) {
        SCOPED_TRACE(k.stalledSeconds);
        ScratchDir dir;
        const std::string path = dir.path("stalled.wav");
        RecordRig rig(8, Int32LSB24);
        RecorderTestView::pauseWriter(rig.h.recorder, true);
        const Result<std::string> r = rig.record(path, "1,2,3,4,5,6,7,8,mix");
        ASSERT_TRUE(r.ok()) << r.error();
        const int64_t first = std::stoll(payloadValue(r.value(), "first"));
        const int64_t ringFrames = RecorderTestView::ringBlocks(rig.h.recorder) * 64;
        EXPECT_GE(ringFrames, 2 * 48000);
        // The disk stalls for this much of the stream.
        const int64_t stalled = static_cast<int64_t>(k.stalledSeconds * 48000);
        rig.cycles((first + stalled - rig.nextFrame()) / 64);
        const int64_t resumed = rig.nextFrame();
        const int64_t lost = resumed - first > ringFrames ? resumed - first - ringFrames : 0;
        EXPECT_EQ(lost > 0, k.drops);
        EXPECT_EQ(payloadValue(rig.h.state(), "recordDropped"), std::to_string(lost));
        // The disk is back: once the writer caught up, nothing more is lost.
        RecorderTestView::pauseWriter(rig.h.recorder, false);
        for (int waited = 0; RecorderTestView::ringUsed(rig.h.recorder) > 0 && waited < 20000;
             ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(RecorderTestView::ringUsed(rig.h.recorder), 0);
        rig.cycles(100);
        ASSERT_TRUE(rig.h.record("", "", "").ok());

        const int64_t frames = rig.nextFrame() - first;
        EXPECT_EQ(eventParts(rig.out, "RECORD_DONE"),
                  (std::vector<std::string>{percentEncode(path), std::to_string(first),
                                            std::to_string(frames), std::to_string(lost)}));
        const TakeFile t = readTake(path);
        ASSERT_EQ(t.error, "");
        ASSERT_EQ(t.frames, frames); // the stream's timeline, gap included
        const int64_t gapFrom = ringFrames < resumed - first ? ringFrames : resumed - first;
        const int64_t gapTo = gapFrom + lost;
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(inputMismatch(t, c, c, first, 0, gapFrom, false), "");
            EXPECT_EQ(inputMismatch(t, c, c, first, gapTo, frames, false), "");
        }
        for (int64_t i = gapFrom; i < gapTo; ++i)
            for (int c = 0; c < 10; ++c) ASSERT_EQ(t.code(i, c), 0) << i;
    }
}

#if !defined(_WIN32)
// The process's file size limit stands for a full drive.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

  private:
    rlimit saved_{};
};

TEST(Recording, AFailedWriteEndsTheTakeAndTheEngineGoesOn) {
    ScratchDir dir;
    const std::string path = dir.path("full.wav");
    RecordRig rig(2, Int32LSB24);
    Result<std::string> r = Result<std::string>::failure("not asked");
    {
        FileSizeLimit limit(300'000); // about a second of 2 channels
        r = rig.record(path, "1,2");
        ASSERT_TRUE(r.ok()) << r.error();
        // Buffers until the writer meets the limit.
        for (int i = 0; i < 20000 && rig.out.events("RECORD_FAILED").empty(); ++i) {
            rig.cycle();
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(rig.out.waitForEvents("RECORD_FAILED", 1));
    }
    const std::vector<std::string> failed = eventParts(rig.out, "RECORD_FAILED");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0], percentEncode(path));
    EXPECT_EQ(failed[1], "impossible d'écrire " + path + ": " + std::strerror(EFBIG));
    EXPECT_TRUE(rig.out.events("RECORD_DONE").empty());
    EXPECT_EQ(payloadValue(rig.h.state(), "recording"), "0");
    // The engine goes on, and what reached the disk plays.
    const int64_t callbacks = rig.h.cycle.callbacks();
    rig.cycles(10);
    EXPECT_EQ(rig.h.cycle.callbacks(), callbacks + 10);
    const TakeFile t = readTake(path);
    ASSERT_EQ(t.error, "");
    EXPECT_GT(t.frames, 48000 / 2);
    const int64_t first = std::stoll(payloadValue(r.value(), "first"));
    EXPECT_EQ(inputMismatch(t, 0, 0, first, 0, t.frames, false), "");
    EXPECT_EQ(inputMismatch(t, 1, 1, first, 0, t.frames, false), "");
    // The failed take is gone between two requests; a new one can begin.
    rig.h.serveDriverRequests();
    EXPECT_TRUE(rig.record(dir.path("again.wav"), "1").ok());
}
#endif

TEST(Recording, WhatRecordRefusesChangesNothing) {
    ScratchDir dir;
    RecordRig rig(3, Int32LSB24);
    struct Case {
        std::string path, sources, format, message;
    };
    const std::string missing = dir.path("no folder/x.wav");
    const std::vector<Case> cases = {
        {dir.path("a.wav"), "", "", "source d'enregistrement invalide"},
        {dir.path("a.wav"), "0", "", "source d'enregistrement invalide"},
        {dir.path("a.wav"), "4", "", "source d'enregistrement invalide"}, // 3 inputs open
        {dir.path("a.wav"), "1,1", "", "source d'enregistrement invalide"},
        {dir.path("a.wav"), "1,,mix", "", "source d'enregistrement invalide"},
        {dir.path("a.wav"), "mixed", "", "source d'enregistrement invalide"},
        {dir.path("a.wav"), "1", "16", "format d'échantillon invalide"},
    };
    const std::string before = rig.h.state();
    for (const Case& c : cases) {
        const Result<std::string> r = rig.h.record(c.path, c.sources, c.format);
        ASSERT_FALSE(r.ok()) << c.sources;
        EXPECT_EQ(r.error(), c.message) << c.sources << " " << c.format;
        EXPECT_FALSE(std::filesystem::exists(c.path));
    }
    const Result<std::string> bad = rig.h.record(missing, "1,mix", "");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("impossible d'écrire " + missing + ": ", 0), 0u) << bad.error();
    EXPECT_EQ(rig.h.state(), before); // no recording keys: nothing was recorded

    // A second RECORD while one runs is refused and the first goes on.
    const Result<std::string> r = rig.record(dir.path("one.wav"), "2");
    ASSERT_TRUE(r.ok()) << r.error();
    rig.cycles(5);
    const Result<std::string> second = rig.h.record(dir.path("two.wav"), "1", "");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "enregistrement déjà en cours");
    EXPECT_FALSE(std::filesystem::exists(dir.path("two.wav")));
    rig.cycles(5);
    EXPECT_EQ(payloadValue(rig.h.state(), "recording"), "1");
    rig.h.stop(); // STOP ends it, its line first
    const std::vector<std::string> done = eventParts(rig.out, "RECORD_DONE");
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[0], percentEncode(dir.path("one.wav")));
    EXPECT_EQ(readTake(dir.path("one.wav")).frames, std::stoll(done[2]));
    EXPECT_GE(std::stoll(done[2]), 10 * 64);
    EXPECT_EQ(payloadValue(rig.h.state(), "recording"), "0");
}

} // namespace
} // namespace vh::testing
