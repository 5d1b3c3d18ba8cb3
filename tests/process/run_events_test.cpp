// A run's events between the lines that begin and end it: START's answer
// or a reset's DRIVER event, then the run's events, then STOP's answer or
// the next reset's DRIVER event. Shown with a parent that reads slowly (the
// engine's output pipe kept full while a run ends, so the report thread is
// held in a write while the stop sequence runs; nothing hangs once the
// parent reads on) and with a driver that runs buffers, a hit among them,
// inside its start call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.hpp"
#include "process_rig.hpp"
#include "protocol/fields.hpp"
#include "registered_devices.hpp"
#include "wav_files.hpp"

namespace vhtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kFrames = 64;
constexpr int64_t kClipFrames = 16;
constexpr size_t kPipeBytes = 4096;

// The newest driver object's callbacks and outputReady calls, from the
// driver's call log.
struct ObjectCalls {
    int switches = 0, ready = 0;
};
ObjectCalls newestObject(const std::string& logPath) {
    std::ifstream in(hostPath(logPath));
    ObjectCalls calls;
    std::string newest, line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != '#') continue;
        const std::string number = line.substr(1, line.find(' ') - 1);
        const std::string rest = line.substr(line.find(' ') + 1);
        if (rest.rfind("created", 0) == 0) {
            newest = number;
            calls = {};
        }
        if (number != newest) continue;
        calls.switches += rest.rfind(">bufferSwitch", 0) == 0;
        calls.ready += rest.rfind("outputReady", 0) == 0;
    }
    return calls;
}

template <typename Pred> bool within20s(Pred pred) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What one run wrote: position 1's onsets and the finished voices, by frame.
struct RunEvents {
    std::vector<int64_t> onsets, hitsDone;
    int bigDone = 0;
};
RunEvents eventsOf(const std::vector<std::string>& lines, const std::string& bigId) {
    RunEvents got;
    for (const std::string& line : lines) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() == 4 && f[0] == "EV" && f[1] == "EDGES") {
            for (const std::string& item : split(f[3], ',')) {
                const std::vector<std::string> p = split(item, ':');
                if (p.size() == 4 && p[0] == "1" && p[1] == "1")
                    got.onsets.push_back(std::stoll(p[3]));
            }
        } else if (f.size() == 5 && f[0] == "EV" && f[1] == "TAVRI_DONE") {
            if (f[3] == "hit") got.hitsDone.push_back(std::stoll(f[4]));
            got.bigDone += f[3] == bigId;
        }
    }
    return got;
}

struct RunEnd {
    const char* name;
    bool reset; // the driver asks for a reset; else the parent sends STOP
};

class SlowReader : public ::testing::TestWithParam<RunEnd> {};

TEST_P(SlowReader, EveryEventOfARunComesBeforeTheLineThatEndsIt) {
    constexpr int kRuns = 6;
    const bool reset = GetParam().reset;
    const std::string base = dataDir() + "/slow-" + testName();
    const std::string log = base + ".log";
    std::remove(hostPath(log).c_str());
    // Each driver object has one hit, in its callback 61 to 63 (the driver
    // reads the file at every START, so after STOP each run has its own);
    // with `reset`, a reset request before its callback 100, so that every
    // run ends the same way.
    const std::string config = base + ".conf";
    auto hitAt = [&](int64_t frame) {
        std::ofstream(hostPath(config), std::ios::trunc) << devicesConfig(
            "inputs = 2\noutputs = 2\nsample_rate = 48000\nbuffer_min = 32\nbuffer_max = 2048\n"
            "buffer_preferred = 64\nbuffer_granularity = -1\n",
            {"log = " + log + "\ninput.0 = bursts at=" + std::to_string(frame) +
             " length=128 amplitude=0.5 freq=1000\n" + (reset ? "fault.reset_at = 100\n" : "")});
    };
    int64_t hitFrame = 60 * kFrames;
    hitAt(hitFrame);
    const std::string clip = dataDir() + "/slow-clip.wav";
    writeFloatWav(clip, 1, 48000, std::vector<float>(kClipFrames, 0.25f));
    const std::string clipField = vh::percentEncode(hostPath(clip));
    // Longer than the pipe holds, twice over, so that the report thread's
    // write of its line waits even once the parent has read its start.
    const std::string bigId = "big" + std::string(64 * kPipeBytes, 'x');

    EngineProcess engine({"SIMDRIVER_CONFIG=" + config}, {}, kPipeBytes);
    ASSERT_TRUE(engine.readLine());
    const std::string device =
        listedIndex(engine.request("list", "LIST"), registeredDevices()[0].name);
    ASSERT_FALSE(device.empty());
    ASSERT_EQ(engine.request("t", "TIMELINE", {"1"}), "RES\tt\tOK\tTIMELINE\t1");
    ASSERT_EQ(engine.request("tr", "TRIGGERS", {"1,1,20,20000,35,50,1"}),
              "RES\ttr\tOK\tTRIGGERS\t1");
    ASSERT_EQ(engine.request("b", "BIND", {"1", "hit", clipField, "1", "1", "0"}),
              "RES\tb\tOK\tBIND\t1");
    engine.events().clear();
    const std::string started =
        engine.request("s", "START", {"asio", device, "48000", "64", "1", "2", "0"});
    ASSERT_NE(started.find("running=1"), std::string::npos) << started;

    std::vector<std::string> resets; // with `reset`: every line from START's answer on
    for (int run = 1; run <= kRuns; ++run) {
        SCOPED_TRACE(::testing::Message() << "run " << run);
        // A voice with a long id ends in callback 11, before the hit; once
        // the start of its line is read, the parent stops reading.
        ASSERT_EQ(
            engine.request("p", "PLAY", {bigId, clipField, "1", std::to_string(10 * kFrames)}),
            "RES\tp\tOK\tPLAY\t1");
        engine.holdAfter("\tbigxxxxxxxx");
        if (reset) {
            // A parent late by a whole run may see the voice cut by the
            // reset: the run then only shows the order, without a hold.
            engine.held();
        } else {
            ASSERT_TRUE(engine.held());
            // The hit is in; STOP comes a few buffers later.
            ASSERT_TRUE(
                within20s([&] { return newestObject(log).switches >= hitFrame / kFrames + 4; }));
            engine.sendLine("REQ\tstop\tSTOP");
        }
        // The parent reads on once the engine has stopped taking the
        // driver's buffers: the stop sequence has begun. (Should that not
        // show, it reads on all the same: the order is checked below.)
        within20s([&] {
            const ObjectCalls calls = newestObject(log);
            return calls.switches - calls.ready >= 2;
        });
        engine.readOn();
        const std::optional<std::string> end =
            engine.waitFor(reset ? "EV\tDRIVER\t" : "RES\tstop\t", std::chrono::seconds(30));
        ASSERT_TRUE(end) << "the run's end never came";
        const std::string ended = reset ? "\treset\trunning=1;" : "\tOK\tSTATE\trunning=0;";
        EXPECT_NE(end->find(ended), std::string::npos) << *end;

        if (reset) {
            // Checked at the end, run by run: a parent late by a run reads
            // a reset's DRIVER line among the lines of its requests.
            resets.insert(resets.end(), engine.events().begin(), engine.events().end());
            resets.push_back(*end);
        } else {
            // Exactly this run's events, all before STOP's answer: the last
            // run left none here, and this one leaves none for the next.
            const RunEvents got = eventsOf(engine.events(), bigId);
            EXPECT_EQ(got.onsets, std::vector<int64_t>{hitFrame});
            EXPECT_EQ(got.hitsDone, std::vector<int64_t>{hitFrame + kClipFrames});
            EXPECT_EQ(got.bigDone, 1);
        }
        engine.events().clear();
        if (!reset && run < kRuns) {
            hitFrame = (60 + run % 3) * kFrames;
            hitAt(hitFrame);
            const std::string again =
                engine.request("s", "START", {"asio", device, "48000", "64", "1", "2", "0"});
            ASSERT_NE(again.find("running=1"), std::string::npos) << again;
        }
    }
    if (reset) engine.request("stop", "STOP");
    EXPECT_EQ(engine.finish(), 0);
    if (!reset) {
        // Nothing of the last run after STOP's answer.
        const RunEvents after = eventsOf(engine.events(), bigId);
        EXPECT_TRUE(after.onsets.empty());
        EXPECT_TRUE(after.hitsDone.empty());
        EXPECT_EQ(after.bigDone, 0);
        return;
    }
    // Every run between two resets (the first from START): its own hit,
    // all before the DRIVER line that ended it, none after.
    int ended = 0;
    std::vector<std::string> run;
    for (const std::string& line : resets) {
        if (line.rfind("EV\tDRIVER\t", 0) != 0) {
            run.push_back(line);
            continue;
        }
        ++ended;
        SCOPED_TRACE(::testing::Message() << "run " << ended);
        const RunEvents got = eventsOf(run, bigId);
        EXPECT_EQ(got.onsets, std::vector<int64_t>{hitFrame});
        EXPECT_EQ(got.hitsDone, std::vector<int64_t>{hitFrame + kClipFrames});
        run.clear();
    }
    EXPECT_GE(ended, kRuns);
}

INSTANTIATE_TEST_SUITE_P(Ends, SlowReader,
                         ::testing::Values(RunEnd{"Stop", false}, RunEnd{"DriverReset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver that runs four buffers inside its start call, with a hit in the
// second: the run's onset and its bound voice's end come after START's
// answer, or after the DRIVER line of the reset that began the run.
class HitInsideStart : public ::testing::TestWithParam<RunEnd> {};

TEST_P(HitInsideStart, ARunsEventsComeAfterTheLineThatBeginsIt) {
    constexpr int kRuns = 6;
    const bool reset = GetParam().reset;
    const std::string base = dataDir() + "/early-" + testName();
    const std::string config = base + ".conf";
    std::ofstream(hostPath(config), std::ios::trunc) << devicesConfig(
        "inputs = 2\noutputs = 2\nsample_rate = 48000\nbuffer_min = 32\nbuffer_max = 2048\n"
        "buffer_preferred = 64\nbuffer_granularity = -1\n",
        {"fault.callbacks_in_start = 4\ninput.0 = bursts at=64 length=128 amplitude=0.5 "
         "freq=1000\n" +
         std::string(reset ? "fault.reset_at = 30\n" : "")});
    const std::string clip = dataDir() + "/early-clip.wav";
    writeFloatWav(clip, 1, 48000, std::vector<float>(kClipFrames, 0.25f));

    EngineProcess engine({"SIMDRIVER_CONFIG=" + config});
    ASSERT_TRUE(engine.readLine());
    const std::string device =
        listedIndex(engine.request("list", "LIST"), registeredDevices()[0].name);
    ASSERT_FALSE(device.empty());
    ASSERT_EQ(engine.request("t", "TIMELINE", {"1"}), "RES\tt\tOK\tTIMELINE\t1");
    ASSERT_EQ(engine.request("tr", "TRIGGERS", {"1,1,20,20000,35,1,1"}),
              "RES\ttr\tOK\tTRIGGERS\t1");
    ASSERT_EQ(
        engine.request("b", "BIND", {"1", "hit", vh::percentEncode(hostPath(clip)), "1", "1", "0"}),
        "RES\tb\tOK\tBIND\t1");
    const std::vector<std::string> start = {"asio", device, "48000", "64", "1", "2", "0"};

    // Every line from the first START's answer on, the lines that begin and
    // end runs included.
    std::vector<std::string> lines;
    for (int run = 1; run <= (reset ? 1 : kRuns); ++run) {
        SCOPED_TRACE(::testing::Message() << "START " << run);
        engine.events().clear();
        const std::string started = engine.request("s", "START", start);
        ASSERT_NE(started.find("running=1"), std::string::npos) << started;
        EXPECT_EQ(engine.events(), std::vector<std::string>{}) << "events before START's answer";
        engine.events().clear();
        lines.push_back(started);
        if (!reset) {
            const std::optional<std::string> done = engine.waitFor("EV\tTAVRI_DONE\t");
            ASSERT_TRUE(done); // the run's last event
            lines.insert(lines.end(), engine.events().begin(), engine.events().end());
            lines.push_back(*done);
            engine.events().clear();
            lines.push_back(engine.request("stop", "STOP"));
            lines.insert(lines.end(), engine.events().begin(), engine.events().end());
        }
    }
    if (reset) {
        for (int n = 0; n < kRuns; ++n) {
            const std::optional<std::string> driver = engine.waitFor("EV\tDRIVER\t");
            ASSERT_TRUE(driver);
            EXPECT_NE(driver->find("\treset\trunning=1;"), std::string::npos) << *driver;
            lines.insert(lines.end(), engine.events().begin(), engine.events().end());
            engine.events().clear();
            lines.push_back(*driver);
        }
        lines.push_back(engine.request("stop", "STOP"));
        lines.insert(lines.end(), engine.events().begin(), engine.events().end());
    }
    EXPECT_EQ(engine.finish(), 0);

    // Split at the lines that begin runs: each part holds its run's own hit.
    // The driver goes on asking for resets while STOP is on its way, so runs
    // past the ones waited for may begin before STOP's answer; such a run,
    // cut by STOP, may end before its voice does, but holds nothing else.
    const int waited = reset ? kRuns + 1 : kRuns;
    int runs = 0;
    std::vector<std::string> part;
    auto check = [&] {
        SCOPED_TRACE(::testing::Message() << "run " << runs);
        const RunEvents got = eventsOf(part, "");
        if (runs <= waited) {
            EXPECT_EQ(got.onsets, std::vector<int64_t>{kFrames});
            EXPECT_EQ(got.hitsDone, std::vector<int64_t>{kFrames + kClipFrames});
        } else {
            EXPECT_LE(got.onsets.size(), 1u);
            for (int64_t f : got.onsets) EXPECT_EQ(f, kFrames);
            EXPECT_LE(got.hitsDone.size(), 1u);
            for (int64_t f : got.hitsDone) EXPECT_EQ(f, kFrames + kClipFrames);
        }
    };
    for (const std::string& line : lines) {
        const bool begins = line.rfind("RES\ts\t", 0) == 0 || line.rfind("EV\tDRIVER\t", 0) == 0;
        if (begins && runs > 0) check();
        if (begins) {
            ++runs;
            part.clear();
        } else {
            part.push_back(line);
        }
    }
    check();
    if (reset) {
        EXPECT_GE(runs, waited);
    } else {
        EXPECT_EQ(runs, waited);
    }
}

INSTANTIATE_TEST_SUITE_P(Begins, HitInsideStart,
                         ::testing::Values(RunEnd{"Start", false}, RunEnd{"DriverReset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vhtest
