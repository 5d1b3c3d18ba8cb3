// The driver's ways into the engine: the four callbacks, the buffer cycle
// they run, the counters, the driver's quirks, and the report thread that
// START starts and the stop sequence ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/result_checks.hpp"
#include "common/wav_bytes.hpp"
#include "engine_rig.hpp"
#include "host_os.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vh::enginetest {
using vhtest::succeeded;
namespace {

using simtest::countCalls;
using simtest::LogEntry;

int64_t count(const std::vector<LogEntry>& log, const std::string& call) {
    int64_t n = 0;
    for (const LogEntry& e : log) n += e.call == call;
    return n;
}

int64_t switches(const std::vector<LogEntry>& log) {
    return count(log, ">bufferSwitch") + count(log, ">bufferSwitchTimeInfo");
}

// Waits until a fast-paced device has delivered its max_buffers callbacks.
bool waitForLimit(const EngineRig& rig) {
    return eventually([&] { return count(rig.log(), "limit") > 0; });
}

// --- asioMessage ---------------------------------------------------------------

struct MessageCase {
    int32_t selector;
    int32_t value;
    int32_t answer;
    int64_t xruns;    // added to xruns (overload)
    int64_t resyncs;  // added to resyncs
    uint32_t request; // raised for the command thread
};

TEST(AsioMessage, AnswersBySelector) {
    constexpr uint32_t restart = host::kRestart, latencies = host::kLatencies;
    const MessageCase cases[] = {
        {1, 2, 1, 0, 0, 0},         {1, 3, 1, 0, 0, 0},  {1, 4, 1, 0, 0, 0},
        {1, 5, 1, 0, 0, 0},         {1, 6, 1, 0, 0, 0},  {1, 7, 1, 0, 0, 0},
        {1, 15, 1, 0, 0, 0},        {1, 1, 0, 0, 0, 0},  {1, 8, 0, 0, 0, 0},
        {1, 0, 0, 0, 0, 0},         {1, 16, 0, 0, 0, 0}, {1, -1, 0, 0, 0, 0},
        {2, 0, 2, 0, 0, 0},         {2, 99, 2, 0, 0, 0}, {3, 0, 1, 0, 0, restart},
        {4, 512, 1, 0, 0, restart}, {5, 0, 1, 0, 1, 0},  {6, 0, 1, 0, 0, latencies},
        {15, 0, 1, 1, 0, 0},        {7, 0, 1, 0, 0, 0},  {8, 0, 0, 0, 0, 0},
        {16, 0, 0, 0, 0, 0},        {0, 0, 0, 0, 0, 0},  {-1, 2, 0, 0, 0, 0},
        {9, 0, 0, 0, 0, 0},         {14, 0, 0, 0, 0, 0},
    };
    EngineRig rig(rigConfig());
    double option = 1.5;
    for (const MessageCase& c : cases) {
        const int64_t xruns = rig.h().xruns.load(), resyncs = rig.h().resyncs.load();
        EXPECT_EQ(asioMessageCB(c.selector, c.value, &option, &option), c.answer)
            << c.selector << " " << c.value;
        EXPECT_EQ(rig.h().xruns.load() - xruns, c.xruns) << c.selector;
        EXPECT_EQ(rig.h().resyncs.load() - resyncs, c.resyncs) << c.selector;
        EXPECT_EQ(rig.h().driverRequests.exchange(0), c.request) << c.selector;
        EXPECT_EQ(rig.h().commandWake.tryTake(), c.request != 0) << c.selector;
    }
    EXPECT_EQ(option, 1.5); // never read or written
    EXPECT_EQ(stateValue(rig.h().state(), "xruns"), "1");
    EXPECT_EQ(stateValue(rig.h().state(), "resyncs"), "1");
    // A change to another rate is a restart too; the rate the engine runs
    // at, or no rate at all, is nothing.
    rig.h().engineRate.store(48000);
    for (double rate : {48000.0, 48000.2, 0.0, -44100.0, std::nan(""), 1e300})
        sampleRateDidChangeCB(rate);
    EXPECT_EQ(rig.h().driverRequests.load(), 0u);
    sampleRateDidChangeCB(44100.0);
    EXPECT_EQ(rig.h().driverRequests.exchange(0), restart);
}

TEST(AsioMessage, WithoutAHostAnswersWithoutCounting) {
    EngineRig rig(rigConfig());
    host* saved = globalHost.exchange(nullptr);
    EXPECT_EQ(asioMessageCB(kAsioResetRequest, 0, nullptr, nullptr), 1);
    EXPECT_EQ(asioMessageCB(kAsioEngineVersion, 0, nullptr, nullptr), 2);
    sampleRateDidChangeCB(44100.0);
    bufferSwitchCB(0, 1);
    int marker = 0;
    EXPECT_EQ(bufferSwitchTimeInfoCB(&marker, 1, 1), &marker);
    globalHost.store(saved);
    EXPECT_EQ(rig.h().xruns.load(), 0);
    EXPECT_EQ(rig.h().driverRequests.load(), 0u);
    EXPECT_EQ(rig.h().cycle.callbacks(), 0);
}

// --- callbacks that do nothing ----------------------------------------------------

TEST(Callbacks, WhileNotRunningNothingIsCounted) {
    EngineRig rig(rigConfig());
    int marker = 0;
    bufferSwitchCB(0, 1);
    bufferSwitchCB(1, 0);
    EXPECT_EQ(bufferSwitchTimeInfoCB(&marker, 0, 1), &marker);
    EXPECT_EQ(bufferSwitchTimeInfoCB(nullptr, 1, 0), nullptr);
    sampleRateDidChangeCB(96000);
    EXPECT_EQ(rig.h().cycle.callbacks(), 0);

    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(eventually([&] { return rig.h().cycle.callbacks() > 0; }));
    rig.h().stop();
    const int64_t after = rig.h().cycle.callbacks();
    bufferSwitchCB(0, 1);
    EXPECT_EQ(bufferSwitchTimeInfoCB(&marker, 1, 1), &marker);
    EXPECT_EQ(rig.h().cycle.callbacks(), after);
    EXPECT_EQ(stateValue(rig.h().state(), "sampleRate"), "48000"); // a rate change is not followed
}

TEST(Callbacks, IndexBeyondTheTwoHalvesIsNotCounted) {
    // Every third callback from the driver names half 2.
    EngineRig rig(rigConfig({"pacing = fast\nmax_buffers = 30\nfault.index2_every = 3"}));
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(waitForLimit(rig));
    // Indexes 2, -1 and a large one straight from a foreign thread as well.
    for (int32_t index : {2, 3, -1, 0x7fffffff}) bufferSwitchCB(index, 1);
    int marker = 0;
    EXPECT_EQ(bufferSwitchTimeInfoCB(&marker, -2, 1), &marker);
    EXPECT_EQ(rig.h().cycle.callbacks(), 20);
    rig.h().stop();
    const auto log = rig.log();
    const int64_t id = objects(log).at(0);
    EXPECT_EQ(switches(log), 30);
    // Only the counted callbacks mixed and handed their output over.
    EXPECT_EQ(countCalls(log, id, "outputReady"), 20);
}

// --- counters ----------------------------------------------------------------------

TEST(Counters, KeepGrowingAcrossStopAndStart) {
    // Served by the command thread's loop, which this test has none of: the
    // reset, latency and size requests stay raised and count nowhere.
    EngineRig rig(rigConfig(
        {"pacing = fast\nmax_buffers = 20\nfault.reset_at = 2 5\nfault.overload_at = 7 9\n"
         "fault.resync_at = 4\nfault.latency_change_at = 3\nfault.buffer_size_change_at = 6"}));
    for (int run = 1; run <= 3; ++run) {
        ASSERT_EQ(startFailure(rig, 0), "");
        ASSERT_TRUE(eventually([&] { return rig.h().cycle.callbacks() == 20 * run; }))
            << rig.h().cycle.callbacks();
        EXPECT_TRUE(eventually([&] { return rig.h().xruns.load() == 2 * run; }))
            << rig.h().xruns.load();
        EXPECT_TRUE(eventually([&] { return rig.h().resyncs.load() == run; }))
            << rig.h().resyncs.load();
        EXPECT_NE(rig.h().driverRequests.load(), 0u);
        rig.h().stop();
        const std::string state = rig.h().state();
        EXPECT_EQ(stateValue(state, "callbacks"), std::to_string(20 * run));
        EXPECT_EQ(stateValue(state, "xruns"), std::to_string(2 * run));
        EXPECT_EQ(stateValue(state, "resyncs"), std::to_string(run));
        EXPECT_EQ(stateValue(state, "errors"), "0");
    }
}

// errors= counts what the engine noticed in a cycle and went on from: a
// buffer index that is not a half, an outputReady the driver refused. A
// driver without outputReady (ASE_NotPresent) is no error.
TEST(Counters, ErrorsCountWhatTheCycleSurvived) {
    struct Case {
        const char* settings;
        int64_t errors;
    };
    for (const Case& c : {Case{"fault.index2_every = 4", 5}, Case{"fault.outputReady = -999", 20},
                          Case{"fault.outputReady = -1000", 0}}) {
        SCOPED_TRACE(c.settings);
        EngineRig rig(rigConfig({std::string("pacing = fast\nmax_buffers = 20\n") + c.settings}));
        ASSERT_EQ(startFailure(rig, 0), "");
        ASSERT_TRUE(eventually([&] { return rig.h().cycle.callbacks() >= 15; }));
        EXPECT_TRUE(eventually([&] { return count(rig.log(), "limit") == 1; }));
        rig.h().stop();
        EXPECT_EQ(stateValue(rig.h().state(), "errors"), std::to_string(c.errors));
    }
}

// A reset request or a buffer-size change from the driver's thread only
// raises the restart request and wakes the command thread; the command
// thread's serving restarts the driver with the same request.
TEST(DriverRequests, RaisedByTheCallbackServedByTheCommandThread) {
    EngineRig rig(rigConfig({"fault.messages_once = yes\nfault.reset_at = 3\n"
                             "fault.latency_change_at = 4\ninput_latency = 40"}));
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(eventually([&] { return rig.h().driverRequests.load() == 3u; }));
    EXPECT_TRUE(rig.h().commandWake.tryTake());
    EXPECT_EQ(objects(rig.log()).size(), 1u); // nothing restarted on the driver's thread
    rig.h().serveDriverRequests();
    EXPECT_EQ(rig.h().driverRequests.load(), 0u);
    EXPECT_EQ(objects(rig.log()).size(), 2u);
    EXPECT_EQ(stateValue(rig.h().state(), "running"), "1");
    ASSERT_TRUE(rig.out().waitForEvents("DRIVER", 1));
    const std::vector<std::string> f = vhtest::tabFields(rig.out().events("DRIVER").at(0));
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[3], "reset");
    EXPECT_EQ(f[4].rfind("running=1;", 0), 0u) << f[4]; // a whole state line
    EXPECT_EQ(stateValue(f[4], "latencyFrames"), "40");
    // Once stopped, a request still raised is dropped without a restart.
    rig.h().requestFromDriver(host::kRestart);
    rig.h().stop();
    rig.h().serveDriverRequests();
    EXPECT_EQ(objects(rig.log()).size(), 2u);
    EXPECT_EQ(rig.h().driverRequests.load(), 0u);
}

// --- the driver's quirks -------------------------------------------------------------

struct QuirkCase {
    const char* name;
    std::string settings;
};

void PrintTo(const QuirkCase& c, std::ostream* os) {
    *os << c.name;
}

class Quirk : public ::testing::TestWithParam<QuirkCase> {};

TEST_P(Quirk, EngineSurvivesIt) {
    EngineRig rig(rigConfig({GetParam().settings + "\ninput.0 = tone amplitude=0.5 freq=440"}));
    rig.h().setTriggers("1,1,20,20000,35,180,1;2,2,20,20000,35,180,1");
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(startFailure(rig, 0), "");
        const int64_t from = rig.h().cycle.callbacks();
        ASSERT_TRUE(eventually([&] { return rig.h().cycle.callbacks() >= from + 8; }));
        rig.h().stop();
        EXPECT_EQ(stateValue(rig.h().state(), "running"), "0");
    }
    const auto log = rig.log();
    for (int64_t id : objects(log)) {
        EXPECT_EQ(countCalls(log, id, "stop"), 1);
        EXPECT_EQ(countCalls(log, id, "disposeBuffers"), 1);
        EXPECT_EQ(releasesAfterInit(log, id), 1);
        EXPECT_EQ(countCalls(log, id, "destroyed"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Quirk,
    ::testing::Values(QuirkCase{"CallbacksInsideStart", "fault.callbacks_in_start = 4"},
                      QuirkCase{"CallbacksInsideStartFromItsThread",
                                "fault.callbacks_in_start = 4\n"
                                "fault.callbacks_in_start_thread = driver"},
                      QuirkCase{"TimeInfoOnly", "callbacks = timeinfo"},
                      QuirkCase{"PlainSwitchOnly", "callbacks = switch"},
                      QuirkCase{"CallbacksAfterStop", "fault.callbacks_after_stop = 6"},
                      QuirkCase{"SlowStop", "fault.stop_delay_ms = 30"},
                      QuirkCase{"NullBuffers", "fault.null_buffers = in0 out1"},
                      QuirkCase{"Index2", "fault.index2_every = 2"},
                      QuirkCase{"FailingOutputReady", "fault.outputReady = -1000"},
                      QuirkCase{"Messages", "fault.reset_at = 1 2 3\nfault.overload_at = 5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Quirks, CallbacksFromInsideStartAreCounted) {
    EngineRig rig(rigConfig({"fault.callbacks_in_start = 5\nmax_buffers = 5"}));
    ASSERT_EQ(startFailure(rig, 0), "");
    // All five came on the command thread, inside the driver's start.
    EXPECT_EQ(rig.h().cycle.callbacks(), 5);
    EXPECT_EQ(countCalls(rig.log(), objects(rig.log()).at(0), "outputReady"), 5);
}

TEST(Quirks, TimeInfoCallbacksRunTheCycle) {
    EngineRig rig(rigConfig({"callbacks = timeinfo\npacing = fast\nmax_buffers = 12"}));
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(waitForLimit(rig));
    EXPECT_EQ(rig.h().cycle.callbacks(), 12);
    rig.h().stop();
    const auto log = rig.log();
    EXPECT_EQ(count(log, ">bufferSwitchTimeInfo"), 12);
    EXPECT_EQ(count(log, ">bufferSwitch"), 0);
    EXPECT_EQ(count(log, "outputReady"), 12);
}

TEST(Quirks, CallbacksAfterStopAreIgnored) {
    EngineRig rig(rigConfig({"fault.callbacks_after_stop = 5"}));
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(eventually([&] { return rig.h().cycle.callbacks() >= 4; }));
    rig.h().stop();
    const int64_t counted = rig.h().cycle.callbacks();
    const auto log = rig.log();
    // The device went on calling back after its stop returned ("late").
    int64_t late = 0;
    for (const LogEntry& e : log)
        if ((e.call == ">bufferSwitch" || e.call == ">bufferSwitchTimeInfo") &&
            e.rest.find(" late") != std::string::npos)
            ++late;
    EXPECT_EQ(late, 5);
    EXPECT_EQ(count(log, "outputReady"), counted);
    EXPECT_EQ(rig.h().cycle.callbacks(), counted);
}

// --- the report thread -------------------------------------------------------------

// Whatever STOP and START follow each other, one report run is left: the
// stop sequence waits for it to end. Every run is made by the same thread,
// so no thread ends or begins with a restart.
TEST(ReportThread, StopStartCyclesLeaveOne) {
    EngineRig rig(rigConfig());
    EXPECT_EQ(rig.h().reporter.threadId(), std::thread::id());
    ASSERT_EQ(startFailure(rig, 0), "");
    EXPECT_EQ(rig.h().reporter.threads(), 1);
    const std::thread::id kept = rig.h().reporter.threadId();
    EXPECT_NE(kept, std::thread::id());
    rig.h().stop();
    EXPECT_EQ(rig.h().reporter.threads(), 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(startFailure(rig, 0), "");
        rig.h().stop();
        EXPECT_EQ(rig.h().reporter.threads(), 0) << "after cycle " << i;
        EXPECT_EQ(rig.h().reporter.threadId(), kept) << "still there after cycle " << i;
        ASSERT_EQ(startFailure(rig, 0), "");
        ASSERT_EQ(startFailure(rig, 0), ""); // START on a running driver restarts it
        EXPECT_EQ(rig.h().reporter.threads(), 1) << "after cycle " << i;
        EXPECT_EQ(rig.h().reporter.threadId(), kept) << "after cycle " << i;
        rig.h().stop();
    }
    // One thread writes LEVELS at most once per 16 ms; two would interleave.
    const size_t before = rig.out().events("LEVELS").size();
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(rig.out().waitForEvents("LEVELS", before + 12));
    rig.h().stop();
    const auto levels = rig.out().events("LEVELS");
    for (size_t i = before + 1; i < levels.size(); ++i) {
        const int64_t gap = std::stoll(vhtest::tabFields(levels[i])[2]) -
                            std::stoll(vhtest::tabFields(levels[i - 1])[2]);
        EXPECT_GE(gap, 15) << levels[i - 1] << " then " << levels[i];
    }
}

#ifndef _WIN32
// A report thread held up in a write to a full standard output is still
// there when the stop sequence has signalled and paused: STOP waits for it,
// so a START right after cannot add a second one.
TEST(ReportThread, StopWaitsForAThreadBlockedOnOutput) {
    EngineRig rig(rigConfig());
    ASSERT_EQ(startFailure(rig, 0), "");
    rig.h().stop();

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int saved = ::dup(1);
    ::dup2(pipeFds[1], 1);
    // Fill the pipe, then let writes block again.
    ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    const char junk[256] = {};
    while (::write(pipeFds[1], junk, sizeof junk) > 0) {
    }
    while (::write(pipeFds[1], junk, 1) > 0) {
    }
    ::fcntl(pipeFds[1], F_SETFL, 0);

    ASSERT_EQ(startFailure(rig, 0), ""); // its first LEVELS line cannot go out
    platform::sleepMillis(30);
    std::atomic<bool> draining{false};
    std::thread reader([&] {
        platform::sleepMillis(300);
        draining = true;
        char buf[4096];
        while (::read(pipeFds[0], buf, sizeof buf) > 0) {
        }
    });
    rig.h().stop();
    EXPECT_TRUE(draining.load()); // it waited for the output to move
    EXPECT_EQ(rig.h().reporter.threads(), 0);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(pipeFds[1]);
    reader.join();
    ::close(pipeFds[0]);
}
#endif

TEST(ReportThread, StopEndsItAndLeavesNoEventsBehind) {
    EngineRig rig(rigConfig());
    const size_t before = rig.out().events("LEVELS").size();
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(rig.out().waitForEvents("LEVELS", before + 1));
    rig.h().stop();
    // The thread has ended, so no event line can follow.
    EXPECT_EQ(rig.h().reporter.threads(), 0);
    EXPECT_EQ(rig.h().driverRequests.load(), 0u);
}

// --- the buffer cycle end to end -----------------------------------------------------

std::string floatWav(int channels, int rate, const std::vector<float>& samples) {
    const auto ch = static_cast<uint32_t>(channels);
    return testing::wave(testing::fmtChunk(3, ch, static_cast<uint32_t>(rate), 4 * ch, 32) +
                         testing::chunk("data", testing::rawBytes(samples)));
}

TEST(BufferCycle, OnsetOnAnInputBecomesAnEdgesLine) {
    // A 1 kHz burst 50 ms in, on the driver's second input.
    EngineRig rig(rigConfig({"input.1 = bursts at=2400 length=4800 amplitude=0.5 freq=1000"}));
    rig.h().setTriggers("1,1,20,20000,35,180,1;2,2,20,20000,35,180,1");
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(rig.out().waitForEvents("EDGES", 2)); // onset, then release
    rig.h().stop();
    const auto edges = rig.out().events("EDGES");
    const auto first = vhtest::tabFields(edges[0]);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[3].substr(0, 4), "2:1:") << edges[0];
    const int level = std::stoi(first[3].substr(4));
    EXPECT_GE(level, 35);
    EXPECT_LE(level, 100);
    EXPECT_EQ(vhtest::tabFields(edges[1])[3].substr(0, 5), "2:-1:") << edges[1];
    // Position 1 watched a silent input throughout.
    for (const std::string& line : rig.out().events("LEVELS"))
        EXPECT_EQ(vhtest::tabFields(line)[3].substr(0, 6), "1:0:0,") << line;
}

TEST(BufferCycle, PlayedClipFinishesWithADoneLine) {
    const std::string path = simtest::dataPath("cycle-clip.wav");
    simtest::writeFile(path, floatWav(1, 48000, std::vector<float>(300, 0.25f)));
    EngineRig rig(rigConfig());
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(succeeded(rig.h().play("kick 1", simdriver::os::hostPath(path), 1.0)));
    ASSERT_TRUE(rig.out().waitForEvents("TAVRI_DONE", 1));
    EXPECT_EQ(vhtest::tabFields(rig.out().events("TAVRI_DONE").at(0))[3], "kick%201");
    EXPECT_EQ(rig.h().voiceCount(), 0);
    rig.h().stop();
}

TEST(BufferCycle, StopEmptiesTheVoicesWithoutDoneLines) {
    const std::string path = simtest::dataPath("long-clip.wav");
    simtest::writeFile(path, floatWav(2, 44100, std::vector<float>(2 * 441000, 0.1f)));
    EngineRig rig(rigConfig());
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_TRUE(succeeded(rig.h().play("a", simdriver::os::hostPath(path), 0.5)));
    ASSERT_TRUE(succeeded(rig.h().play("b", simdriver::os::hostPath(path), 0.5)));
    EXPECT_EQ(stateValue(rig.h().state(), "voices"), "2");
    rig.h().stop();
    EXPECT_EQ(stateValue(rig.h().state(), "voices"), "0");
    EXPECT_TRUE(rig.out().events("TAVRI_DONE").empty());
    // PLAY needs a running engine.
    Status refused = rig.h().play("c", simdriver::os::hostPath(path), 1.0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "ASIO natif non démarré");
}

} // namespace
} // namespace vh::enginetest
