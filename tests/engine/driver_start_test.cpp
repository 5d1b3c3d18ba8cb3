// START and STOP against the simulated driver: every way START can fail, with
// its message and the driver released exactly once; the fallbacks of the
// optional queries; channel and buffer size selection; the state line.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "common/result_checks.hpp"
#include "discovery/probe.hpp"
#include "engine_rig.hpp"

namespace vh::enginetest {
using vhtest::succeeded;
namespace {

using simtest::countCalls;

// The state line percent-encodes names, so the space reads %20 here, while error messages carry
// the name plain, as in "Impossible d'ouvrir EngTest Drums".
const std::string kDrums = "EngTest%20Drums";

// The state line with its callbacks count taken out (the driver keeps
// calling back while the test reads it).
// The running counts (callbacks, the stream's frame) masked with "*".
std::string withoutCallbacks(std::string state) {
    // The leading ';' in each key makes it match a whole field name, not the tail of another one.
    // A key that is absent is skipped, and a field at the end of the line runs to the end of the
    // string. For example ";callbacks=12;xruns=0" becomes ";callbacks=*;xruns=0".
    for (const std::string key : {";callbacks=", ";frame="}) {
        const size_t at = state.find(key);
        if (at == std::string::npos) continue;
        // The search starts one past the match, because the match itself begins with ';' and would
        // otherwise be found as its own end.
        size_t end = state.find(';', at + 1);
        if (end == std::string::npos) end = state.size();
        state = state.substr(0, at) + key + "*" + state.substr(end);
    }
    return state;
}

// The device field of the state line is a position in the scanned driver list, not the rig's
// device number. Other drivers may be registered ahead of the rig's, so the expected index is
// looked up by name.
std::string indexText(size_t device) {
    return std::to_string(scanIndex(rigDevices().at(device).name));
}

// --- failures -----------------------------------------------------------------

struct FailureCase {
    // Becomes the last part of the generated test name, so it must be unique in the list and hold
    // only letters, digits and underscores.
    const char* name;
    std::string settings; // of device 0
    // 64 bits wide so that cases can ask for sizes an int32_t cannot hold.
    int64_t bufferSize;
    std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name instead of a
// dump of the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Serves only the parameterized test. The plain TESTs below share the name but not the fixture,
// which works because the instances are registered under the suite name Engine/StartFailure.
class StartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartFailure, AnswersItsMessageAndReleasesTheDriverOnce) {
    const FailureCase& c = GetParam();
    EngineRig rig(rigConfig({c.settings}));
    StartRequest request;
    request.bufferSize = c.bufferSize;
    Status status = rig.start(0, request);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.message);

    const auto log = rig.log();
    // Ids of the driver objects found in the log. Exactly one must exist before created[0] is
    // read; a second would mean that START opened the driver again after failing.
    const std::vector<int64_t> created = objects(log);
    ASSERT_EQ(created.size(), 1u);
    const int64_t id = created[0];
    // Exactly one of each is expected wherever START failed, even when init was refused and no
    // buffers exist: the teardown runs all its steps. Zero would mean a skipped step, two a second
    // teardown.
    EXPECT_EQ(countCalls(log, id, "stop"), 1);
    EXPECT_EQ(countCalls(log, id, "disposeBuffers"), 1);
    EXPECT_EQ(releasesAfterInit(log, id), 1);
    // A Release call alone does not show that the object is gone, since another reference could
    // remain; the destroyed entry does.
    EXPECT_EQ(countCalls(log, id, "destroyed"), 1);
    // The driver may call back through either of two entry points, so both are counted. A START
    // that failed must not have let one audio callback through.
    EXPECT_EQ(countCalls(log, id, ">bufferSwitch") + countCalls(log, id, ">bufferSwitchTimeInfo"),
              0);

    // Idle, naming the driver that was opened.
    const std::string state = rig.h().state();
    EXPECT_EQ(stateValue(state, "running"), "0");
    EXPECT_EQ(stateValue(state, "channels"), "0");
    EXPECT_EQ(stateValue(state, "outputChannels"), "0");
    // The failed driver was opened before the failing step, so the state keeps naming it although
    // nothing runs.
    EXPECT_EQ(stateValue(state, "device"), indexText(0));
    EXPECT_EQ(stateValue(state, "deviceName"), kDrums);
    EXPECT_EQ(rig.h().session.table(), nullptr); // no buffers, no driver held
    EXPECT_FALSE(rig.h().cycle.running());
}

// The code in the createBuffers message tells who refused: -997 comes from the device, -998 from
// the engine before the driver is called. The size cases set buffer_min to 0 because with usable
// limits the request would be brought into range first, as 4096 becomes 2048 in FloorAndChoice.
INSTANTIATE_TEST_SUITE_P(
    Engine, StartFailure,
    ::testing::Values(
        FailureCase{"InitRefused", "fault.init = yes", 64,
                    "Le driver ASIO refuse l'initialisation"},
        FailureCase{"GetChannelsFails", "fault.getChannels = -1000", 64,
                    "ASIO getChannels a échoué"},
        FailureCase{"NoInputs", "inputs = 0", 64, "Ce driver ASIO n'expose aucune entrée"},
        FailureCase{"CreateBuffersFails", "fault.createBuffers = -1000", 64,
                    "ASIO createBuffers a échoué (-1000)"},
        FailureCase{"CreateBuffersRefusesTheSize", "buffer_min = 0\nbuffer_max = 0", 4096,
                    // Unusable limits hand the request on as it is; the
                    // device takes only 32 to 2048.
                    "ASIO createBuffers a échoué (-997)"},
        FailureCase{"StartFails", "fault.start = -999", 64, "ASIO start a échoué"},
        // A size the driver's 32-bit frame count cannot carry never reaches
        // createBuffers.
        FailureCase{"SizeBeyond32Bits", "buffer_min = 0", int64_t{INT32_MAX} + 1,
                    "ASIO createBuffers a échoué (-998)"},
        FailureCase{"SizeFarBeyond32Bits", "buffer_min = 0", int64_t{1} << 40,
                    "ASIO createBuffers a échoué (-998)"},
        // Cut to 32 bits this would be 64, a size the device takes.
        FailureCase{"SizeWhoseLowBitsAreValid", "buffer_min = 0", (int64_t{1} << 32) + 64,
                    "ASIO createBuffers a échoué (-998)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message alone cannot show whether the driver was called, so the log is checked for the
// absence of createBuffers. actualBuffer reads 2147483648, uncut, so the chosen size is recorded
// in 64 bits before it is refused.
TEST(StartFailure, OversizedBufferNeverReachesCreateBuffers) {
    EngineRig rig(rigConfig({"buffer_min = 0"}));
    StartRequest request;
    request.bufferSize = int64_t{INT32_MAX} + 1;
    ASSERT_FALSE(rig.start(0, request).ok());
    EXPECT_EQ(stateValue(rig.h().state(), "actualBuffer"), "2147483648");
    const auto log = rig.log();
    EXPECT_EQ(countCalls(log, objects(log).at(0), "createBuffers"), 0);
}

// The other side of the boundary: 2147483647 is one below the smallest oversized request. It does
// reach the driver, and the answer is therefore the device's -997 and not -998.
TEST(StartFailure, LargestSizeTheDriverCanCarryIsPassedWhole) {
    EngineRig rig(rigConfig({"buffer_min = 0"}));
    StartRequest request;
    request.bufferSize = INT32_MAX;
    Status status = rig.start(0, request);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "ASIO createBuffers a échoué (-997)"); // the device refuses it
    std::vector<std::string> frames;
    for (const auto& e : rig.log())
        if (e.call == "createBuffers") frames.push_back(e.arg("frames"));
    // Comparing the whole list checks two things at once: createBuffers was called a single time,
    // and its frame count arrived unchanged.
    EXPECT_EQ(frames, std::vector<std::string>{"2147483647"});
}

// Creation fails before there is an object, so the log holds no driver to stop or release, and the
// state keeps the values it has before any driver was opened: index -1 and an empty name.
TEST(StartFailure, DriverObjectNotCreated) {
    EngineRig rig(rigConfig({"fault.create = 0x80004005"}));
    Status status = rig.start(0);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Impossible d'ouvrir EngTest Drums: CoCreate 0x80004005");
    EXPECT_TRUE(objects(rig.log()).empty());
    const std::string state = rig.h().state();
    EXPECT_EQ(stateValue(state, "device"), "-1");
    EXPECT_EQ(stateValue(state, "deviceName"), "");
}

#ifndef _WIN32
// Under Wine the registry holds the test devices; natively an empty
// configuration is a machine without drivers.
TEST(StartFailure, NoRegisteredDriver) {
    // START goes straight to the engine here, because rig.start takes the number of a rig device
    // and this configuration has none.
    EngineRig rig("# no device\n");
    StartRequest request;
    Status status = rig.h().start(request);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Aucun driver ASIO x64 installé");
    EXPECT_EQ(stateValue(rig.h().state(), "device"), "-1");
}
#endif

TEST(StartFailure, StopsTheRunningDriverAndKeepsTheLastOpenedOne) {
    // Three devices in order: one that works, one that is created but refuses init, and one whose
    // object cannot be created.
    EngineRig rig(rigConfig({"", "fault.init = yes", "fault.create = 0x80040154"}));
    // startFailure gives the error text of a START, empty when it succeeded, so a failing
    // assertion prints the reason.
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_FALSE(rig.start(1).ok()); // init refused: opened, then released
    // Creation fails: nothing opened, the state keeps naming device 1.
    Status status = rig.start(2);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Impossible d'ouvrir EngTest Third: CoCreate 0x80040154");

    const auto log = rig.log();
    const auto created = objects(log);
    // Two objects for three STARTs, since device 2 failed before an object existed.
    ASSERT_EQ(created.size(), 2u);
    // No STOP is sent in this test, so the teardown calls of device 0 come from the later STARTs,
    // and those of device 1 from its own failure.
    for (int64_t id : created) {
        EXPECT_EQ(countCalls(log, id, "stop"), 1) << id;
        EXPECT_EQ(countCalls(log, id, "disposeBuffers"), 1) << id;
        EXPECT_EQ(releasesAfterInit(log, id), 1) << id;
    }
    const std::string state = rig.h().state();
    EXPECT_EQ(stateValue(state, "running"), "0");
    EXPECT_EQ(stateValue(state, "device"), indexText(1));
    // The plain name contains a ';', which would split the field in the state line; it is written
    // as %3B.
    EXPECT_EQ(stateValue(state, "deviceName"), "EngTest%20Kit%3B%20Two");
}

// Together with the next test this fixes an order inside START: the filters are set up after
// createBuffers succeeded and before the driver's start is called. A failing start therefore finds
// them already reset.
TEST(StartFailure, FailedDriverStartStillResetsTheTriggerFilters) {
    EngineRig rig(rigConfig({"sample_rate = 44100\nfault.start = -999"}));
    rig.h().setTriggers("1,1,20,20000,35,180,1");
    // Plants a value in the filter's memory, because an untouched filter could already read 0 and
    // the check below would then prove nothing.
    rig.h().triggers.table()[0].Filter.lpOut[0] = 0.25;
    ASSERT_FALSE(rig.start(0).ok());
    const bandFilter& f = rig.h().triggers.table()[0].Filter;
    // Equals 1 / (1 + 2 * pi * 20 / 44100). The same formula with 48000 gives the 0.9973888421 of
    // the next test, so the tolerance easily tells the two rates apart.
    EXPECT_NEAR(f.hpAlpha, 0.9971585795, 1e-10); // set up for 44100
    EXPECT_EQ(f.lpOut[0], 0.0);
}

TEST(StartFailure, EarlierFailureLeavesTheTriggerFiltersAlone) {
    EngineRig rig(rigConfig({"sample_rate = 44100\nfault.createBuffers = -1000"}));
    rig.h().setTriggers("1,1,20,20000,35,180,1");
    ASSERT_FALSE(rig.start(0).ok());
    // The rate in the state is already 44100 while the filter still has its 48000 coefficient: the
    // rate is recorded before createBuffers, the filters are touched only after it.
    EXPECT_NEAR(rig.h().triggers.table()[0].Filter.hpAlpha, 0.9973888421, 1e-10); // still 48000
    EXPECT_EQ(stateValue(rig.h().state(), "sampleRate"), "44100");
}

// The stop sequence ignores what the driver answers.
TEST(StopSequence, IgnoresFailingDriverCalls) {
    // Both driver calls of the teardown answer an error. The steps after them must still run, or
    // the driver would stay loaded.
    EngineRig rig(rigConfig({"fault.stop = -1000\nfault.disposeBuffers = -999"}));
    ASSERT_EQ(startFailure(rig, 0), "");
    rig.h().stop();
    rig.h().stop(); // twice is harmless
    const auto log = rig.log();
    const int64_t id = objects(log).at(0);
    // Counts stay at one after two STOPs: the second finds no driver to tear down.
    EXPECT_EQ(countCalls(log, id, "stop"), 1);
    EXPECT_EQ(countCalls(log, id, "disposeBuffers"), 1);
    EXPECT_EQ(releasesAfterInit(log, id), 1);
    EXPECT_EQ(countCalls(log, id, "destroyed"), 1);
    EXPECT_EQ(stateValue(rig.h().state(), "running"), "0");
}

// The driver's lifecycle calls from init on, in the order it saw them: every
// way up and down ends with stop, disposeBuffers, Release, whichever step
// failed, and nothing is called twice.
TEST(StopSequence, DriverSeesItsLifecycleCallsInOrder) {
    // The sequence of a START that gets as far as the driver's start call. It is the same whether
    // that call fails or a later STOP ends the run.
    const std::string full = "init getChannels createBuffers start stop disposeBuffers Release";
    struct Case {
        const char* name;
        std::string settings;
        // Whether START is expected to succeed.
        bool starts;
        std::string calls;
    };
    const Case cases[] = {
        {"InitRefused", "fault.init = yes", false, "init stop disposeBuffers Release"},
        {"GetChannelsFails", "fault.getChannels = -1000", false,
         "init getChannels stop disposeBuffers Release"},
        {"NoInputs", "inputs = 0", false, "init getChannels stop disposeBuffers Release"},
        {"CreateBuffersFails", "fault.createBuffers = -1000", false,
         "init getChannels createBuffers stop disposeBuffers Release"},
        {"StartFails", "fault.start = -999", false, full},
        {"StartThenStop", "", true, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig(rigConfig({c.settings}));
        EXPECT_EQ(startFailure(rig, 0).empty(), c.starts);
        // Sent after failed STARTs too. There the teardown has already happened, so this STOP must
        // add nothing to the log; in StartThenStop it is what produces the teardown.
        rig.h().stop();
        const auto log = rig.log();
        ASSERT_EQ(objects(log).size(), 1u);
        std::string calls;
        bool initSeen = false;
        for (const simtest::LogEntry& e : log) {
            if (e.object != objects(log)[0]) continue;
            // Set before the filter below, so that the init entry itself is kept while anything
            // logged ahead of it is dropped.
            initSeen |= e.call == "init";
            // Only these calls are compared. Others, such as the optional queries and the
            // callbacks, are left out, so their order is not fixed by this test.
            static const std::string lifecycle[] = {"init",   "getChannels", "createBuffers",
                                                    "start",  "stop",        "disposeBuffers",
                                                    "Release"};
            if (!initSeen || std::find(std::begin(lifecycle), std::end(lifecycle), e.call) ==
                                 std::end(lifecycle))
                continue;
            if (!calls.empty()) calls += ' ';
            calls += e.call;
        }
        // One string comparison covers order, omissions and repeats, and a mismatch prints the
        // whole sequence.
        EXPECT_EQ(calls, c.calls);
    }
}

// --- the state line ------------------------------------------------------------

TEST(StateLine, AfterStartAndAfterStop) {
    // The two latencies differ so that swapping them would show.
    EngineRig rig(rigConfig({"input_latency = 96\noutput_latency = 160"}));
    ASSERT_EQ(startFailure(rig, 0), "");
    const std::string index = indexText(0);
    // The line is compared whole, which fixes the names and the order of its fields as well as
    // their values.
    EXPECT_EQ(withoutCallbacks(rig.h().state()),
              "running=1;sampleRate=48000;requestedBuffer=64;actualBuffer=64;channels=2;"
              "outputChannels=2;firstOutputChannel=0;device=" +
                  index + ";deviceName=" + kDrums +
                  ";latencyFrames=96;outputLatencyFrames=160;minBuffer=32;maxBuffer=2048;"
                  "preferredBuffer=64;granularity=-1;callbacks=*;xruns=0;errors=0;voices=0;frame=*;"
                  "skipped=0;late=0;crosstalk=0,0,0,0,0,0,0,0;resyncs=0");
    rig.h().stop();
    // Only running, channels and outputChannels fall to 0 after STOP. The device, rate, sizes and
    // latencies of the last run stay readable.
    EXPECT_EQ(withoutCallbacks(rig.h().state()),
              "running=0;sampleRate=48000;requestedBuffer=64;actualBuffer=64;channels=0;"
              "outputChannels=0;firstOutputChannel=0;device=" +
                  index + ";deviceName=" + kDrums +
                  ";latencyFrames=96;outputLatencyFrames=160;minBuffer=32;maxBuffer=2048;"
                  "preferredBuffer=64;granularity=-1;callbacks=*;xruns=0;errors=0;voices=0;frame=*;"
                  "skipped=0;late=0;crosstalk=0,0,0,0,0,0,0,0;resyncs=0");
}

TEST(StateLine, AfterAFailedStartKeepsWhatTheEarlierStepsWrote) {
    // Device 1 answers every query, then refuses to start.
    EngineRig rig(rigConfig({"", "sample_rate = 44100\nbuffer_min = 48\nbuffer_max = 1536\n"
                                 "buffer_preferred = 192\ninput_latency = 7\noutput_latency = 9\n"
                                 "fault.start = -1000"}));
    StartRequest request;
    // With granularity -1 the sizes double from the minimum: 48, 96, 192 and so on. The nearest to
    // 100 is 96, the actualBuffer expected below.
    request.bufferSize = 100;
    // Kept as firstOutputChannel=1 after the failure, although both channel counts are back to 0.
    request.firstOutput = 1;
    ASSERT_FALSE(rig.start(1, request).ok());
    EXPECT_EQ(withoutCallbacks(rig.h().state()),
              "running=0;sampleRate=44100;requestedBuffer=100;actualBuffer=96;channels=0;"
              "outputChannels=0;firstOutputChannel=1;device=" +
                  indexText(1) +
                  ";deviceName=EngTest%20Kit%3B%20Two;latencyFrames=7;outputLatencyFrames=9;"
                  "minBuffer=48;maxBuffer=1536;preferredBuffer=192;granularity=-1;callbacks=*;"
                  "xruns=0;errors=0;voices=0;frame=*;skipped=0;late=0;crosstalk=0,0,0,0,0,0,0,0;"
                  "resyncs=0");
}

// --- fallbacks -------------------------------------------------------------------

struct RateCase {
    const char* name;
    std::string settings;
    // The rate asked for in START. It counts only when the driver gives no usable rate of its own.
    int64_t requested;
    std::string expected;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class SampleRate : public ::testing::TestWithParam<RateCase> {};

// START must succeed in each case: an unusable rate is replaced, not treated as a failure.
TEST_P(SampleRate, TakesTheDriversOrFallsBack) {
    const RateCase& c = GetParam();
    EngineRig rig(rigConfig({c.settings}));
    StartRequest request;
    request.sampleRate = c.requested;
    ASSERT_EQ(startFailure(rig, 0, request), "");
    EXPECT_EQ(stateValue(rig.h().state(), "sampleRate"), c.expected);
    EXPECT_EQ(stateValue(rig.h().state(), "running"), "1");
}

// The driver's rate wins if it is finite, positive and fits 32 bits after rounding to the nearest
// integer, so 44100.5 gives 44101. Otherwise a positive request is taken, and failing that 48000,
// as for a request of 0 or -8. The limit is exact: 2147483647 is accepted, while 2147483648 falls
// back to the requested 44100.
INSTANTIATE_TEST_SUITE_P(
    Engine, SampleRate,
    ::testing::Values(
        RateCase{"DriversOwn", "sample_rate = 44100", 96000, "44100"},
        RateCase{"QueryFails", "fault.getSampleRate = -1000", 22050, "22050"},
        RateCase{"QueryFailsNoRequest", "fault.getSampleRate = -1000", 0, "48000"},
        RateCase{"QueryFailsNegativeRequest", "fault.getSampleRate = -1000", -8, "48000"},
        RateCase{"ReportsZero", "fault.sample_rate = 0", 96000, "96000"},
        RateCase{"ReportsNegative", "fault.sample_rate = -44100", 32000, "32000"},
        RateCase{"FractionDown", "fault.sample_rate = 44100.4", 0, "44100"},
        RateCase{"FractionHalfUp", "fault.sample_rate = 44100.5", 0, "44101"},
        RateCase{"NotANumber", "fault.sample_rate = nan", 44100, "44100"},
        RateCase{"Infinite", "fault.sample_rate = inf", 44100, "44100"},
        RateCase{"NegativeInfinite", "fault.sample_rate = -inf", 0, "48000"},
        RateCase{"BeyondAnyRate", "fault.sample_rate = 1e300", 44100, "44100"},
        RateCase{"JustBeyond32Bits", "fault.sample_rate = 2147483648", 44100, "44100"},
        RateCase{"Largest", "fault.sample_rate = 2147483647", 44100, "2147483647"}),
    [](const auto& info) { return std::string(info.param.name); });

// A driver that cannot tell its limits is given 32 to 2048, preferred 128, granularity -1. A
// request of 100 is 28 away from 128 and 36 away from 64, so 128 is chosen.
TEST(BufferSize, FailingQueryUsesTheFallbackLimits) {
    EngineRig rig(rigConfig({"fault.getBufferSize = -1000"}));
    StartRequest request;
    request.bufferSize = 100;
    ASSERT_EQ(startFailure(rig, 0, request), "");
    const std::string state = rig.h().state();
    EXPECT_EQ(stateValue(state, "minBuffer"), "32");
    EXPECT_EQ(stateValue(state, "maxBuffer"), "2048");
    EXPECT_EQ(stateValue(state, "preferredBuffer"), "128");
    EXPECT_EQ(stateValue(state, "granularity"), "-1");
    EXPECT_EQ(stateValue(state, "actualBuffer"), "128"); // nearest of 32, 64, 128 ...
}

struct SizeCase {
    int64_t size;
    // When set, the request is raised to at least 64 before anything else, and the raised value is
    // what requestedBuffer shows.
    bool floor;
    std::string requested;
    std::string actual;
};

TEST(BufferSize, FloorAndChoice) {
    // Without the floor, 0 and -5 are no usable request and give the preferred 64, though
    // requestedBuffer keeps the number as sent. 96 lies exactly between 64 and 128, and the
    // smaller one wins. 4096 is cut to the maximum of 2048.
    const SizeCase cases[] = {
        {32, true, "64", "64"},       {32, false, "32", "32"},   {-5, true, "64", "64"},
        {-5, false, "-5", "64"},      {100, true, "100", "128"}, {96, false, "96", "64"},
        {4096, true, "4096", "2048"}, {0, false, "0", "64"},
    };
    EngineRig rig(rigConfig());
    for (const SizeCase& c : cases) {
        StartRequest request;
        request.bufferSize = c.size;
        request.bufferFloor = c.floor;
        // There is no STOP between rounds: each START replaces the driver the previous one left
        // running.
        ASSERT_EQ(startFailure(rig, 0, request), "") << c.size;
        const std::string state = rig.h().state();
        EXPECT_EQ(stateValue(state, "requestedBuffer"), c.requested) << c.size << " " << c.floor;
        EXPECT_EQ(stateValue(state, "actualBuffer"), c.actual) << c.size << " " << c.floor;
    }
    // Each START passed its choice to createBuffers.
    std::vector<std::string> frames;
    for (const auto& e : rig.log())
        if (e.call == "createBuffers") frames.push_back(e.arg("frames"));
    // One entry per START in the order of the cases, matching their actual column.
    EXPECT_EQ(frames,
              (std::vector<std::string>{"64", "32", "64", "64", "128", "64", "2048", "64"}));
}

TEST(ChannelInfo, FailingQueriesGiveInt32LSB) {
    EngineRig rig(rigConfig({"inputs = 2\noutputs = 2\ninput_types = 19\noutput_types = 20\n"
                             "fault.getChannelInfo.channels = in1 out0"}));
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_NE(rig.h().session.table(), nullptr);
    // The table lists inputs before outputs: in0, in1, out0, out1. The queries for in1 and out0
    // fail and give 18, while in0 and out1 keep the driver's 19 and 20.
    EXPECT_EQ(rig.h().session.table()->sampleTypes, (std::vector<int32_t>{19, 18, 18, 20}));
    rig.h().stop();
}

TEST(ChannelInfo, EveryQueryFailing) {
    // Four-byte formats: the engine then reads and writes the buffers as
    // Int32LSB, which they have room for.
    EngineRig rig(rigConfig({"input_types = 19\noutput_types = 24\nfault.getChannelInfo = -1000"}));
    ASSERT_EQ(startFailure(rig, 0), "");
    ASSERT_NE(rig.h().session.table(), nullptr);
    // Neither the 19 of the inputs nor the 24 of the outputs gets through, and START still
    // succeeds.
    EXPECT_EQ(rig.h().session.table()->sampleTypes, (std::vector<int32_t>{18, 18, 18, 18}));
}

// The order of the three STARTs matters. Device 1 goes first to show the initial 0, device 0 then
// writes 100 and 200, and device 1 again shows that those figures stay: they belong to the engine,
// not to the driver being opened.
TEST(Latencies, FailingQueryKeepsTheEarlierValues) {
    EngineRig rig(
        rigConfig({"input_latency = 100\noutput_latency = 200", "fault.getLatencies = -1000"}));
    ASSERT_EQ(startFailure(rig, 1), ""); // nothing earlier: the initial 0
    EXPECT_EQ(stateValue(rig.h().state(), "latencyFrames"), "0");
    ASSERT_EQ(startFailure(rig, 0), "");
    EXPECT_EQ(stateValue(rig.h().state(), "latencyFrames"), "100");
    ASSERT_EQ(startFailure(rig, 1), "");
    EXPECT_EQ(stateValue(rig.h().state(), "latencyFrames"), "100");
    EXPECT_EQ(stateValue(rig.h().state(), "outputLatencyFrames"), "200");
}

// --- channel selection ---------------------------------------------------------

struct ChannelCase {
    // The request as sent, with counts and first channels that may be negative or beyond what the
    // driver has.
    int64_t inputs, firstInput, outputs, firstOutput;
    std::string channels; // as the driver's createBuffers logged them
    // The first input really used, after an impossible firstInput was replaced by 0.
    int64_t firstChannel;
    std::string firstOutputChannel;
};

TEST(Channels, SelectionAndClamping) {
    // Four inputs and three outputs, each with its own sample type.
    const ChannelCase cases[] = {
        {2, 0, 2, 0, "in0,in1,out0,out1", 0, "0"}, {0, 0, 2, 0, "in0,out0,out1", 0, "0"},
        {-3, 0, 2, 0, "in0,out0,out1", 0, "0"},    {10, 1, 2, 0, "in1,in2,in3,out0,out1", 1, "0"},
        {2, 4, 2, 0, "in0,in1,out0,out1", 0, "0"}, {2, -1, 2, 0, "in0,in1,out0,out1", 0, "0"},
        {5, 3, 2, 0, "in3,out0,out1", 3, "0"},     {2, 0, 5, 0, "in0,in1,out0,out1", 0, "0"},
        {2, 0, -1, 0, "in0,in1", 0, "0"},          {2, 0, 0, 0, "in0,in1", 0, "0"},
        {2, 0, 2, 2, "in0,in1,out2", 0, "2"},      {2, 0, 3, 1, "in0,in1,out1,out2", 0, "1"},
        {2, 0, 2, 3, "in0,in1,out0,out1", 0, "0"}, {2, 0, 2, -2, "in0,in1,out0,out1", 0, "0"},
        {1, 2, 1, 1, "in2,out1", 2, "1"},
    };
    EngineRig rig(rigConfig({"inputs = 4\noutputs = 3\ninput_types = 16 17 18 19\n"
                             "output_types = 20 24 25"}));
    // Must repeat the types configured above. They all differ, so a type assigned to the wrong
    // channel cannot go unnoticed.
    const std::vector<int32_t> inTypes = {16, 17, 18, 19}, outTypes = {20, 24, 25};
    size_t run = 0;
    for (const ChannelCase& c : cases) {
        StartRequest request;
        request.inputCount = c.inputs;
        request.firstInput = c.firstInput;
        request.outputCount = c.outputs;
        request.firstOutput = c.firstOutput;
        const std::string what = c.channels;
        ASSERT_EQ(startFailure(rig, 0, request), "") << what;
        const auto log = rig.log();
        const auto created = objects(log);
        // The log spans all rounds, and each START adds exactly one object, so the last id belongs
        // to this round.
        ASSERT_EQ(created.size(), ++run);
        EXPECT_EQ(createdChannels(log, created.back()), c.channels);

        // The buffer table and the sample types follow the same order.
        ASSERT_NE(rig.h().session.table(), nullptr) << what;
        // Fetched again in each round, because the next START opens the driver anew with its own
        // buffers.
        const BufferTable& h = *rig.h().session.table();
        std::string table;
        std::vector<int32_t> types;
        for (const asioBufferInfo& b : h.buffers) {
            if (!table.empty()) table += ',';
            table += b.IsInput ? "in" : "out";
            table += std::to_string(b.ChannelNum);
            // ChannelNum is the driver's channel number, not a position in the table: a run
            // starting at input 3 has in3 first, and its type is inTypes[3], or 19.
            types.push_back(b.IsInput ? inTypes[b.ChannelNum] : outTypes[b.ChannelNum]);
            // The driver must have filled in both halves of the double buffer for each selected
            // channel.
            EXPECT_NE(b.Buffer0, 0u);
            EXPECT_NE(b.Buffer1, 0u);
        }
        EXPECT_EQ(table, c.channels);
        EXPECT_EQ(h.sampleTypes, types) << what;
        EXPECT_EQ(h.firstChannel, c.firstChannel) << what;
        const std::string state = rig.h().state();
        EXPECT_EQ(stateValue(state, "firstOutputChannel"), c.firstOutputChannel) << what;
        // Each table entry counts as either an input or an output, so the two counts must add up
        // to its size.
        EXPECT_EQ(std::to_string(h.inputChannels + h.outputChannels),
                  std::to_string(h.buffers.size()));
        EXPECT_EQ(stateValue(state, "channels"), std::to_string(h.inputChannels));
        EXPECT_EQ(stateValue(state, "outputChannels"), std::to_string(h.outputChannels));
    }
}

// Missing outputs are not an error, unlike missing inputs, which make START fail. The requested
// first output 1 does not exist either and is reported as 0.
TEST(Channels, DriverWithoutOutputsGetsInputsOnly) {
    EngineRig rig(rigConfig({"outputs = 0"}));
    StartRequest request;
    request.outputCount = 2;
    request.firstOutput = 1;
    ASSERT_EQ(startFailure(rig, 0, request), "");
    const auto log = rig.log();
    EXPECT_EQ(createdChannels(log, objects(log).at(0)), "in0,in1");
    EXPECT_EQ(stateValue(rig.h().state(), "outputChannels"), "0");
    EXPECT_EQ(stateValue(rig.h().state(), "firstOutputChannel"), "0");
    // Nothing to hand out: the driver never hears outputReady.
    ASSERT_TRUE(eventually([&] { return rig.h().cycle.callbacks() >= 4; }));
    // The callbacks waited for above give an outputReady call the chance to happen. The log is
    // fetched afresh after the STOP, so the count covers the whole run; the earlier copy only
    // supplies the object id.
    rig.h().stop();
    EXPECT_EQ(countCalls(rig.log(), objects(log).at(0), "outputReady"), 0);
}

TEST(Channels, DeviceIndexOutsideTheListOpensTheFirst) {
    EngineRig rig(rigConfig());
    const std::string first = enumerate(false).at(0).Name;
    bool ours = false;
    for (const RigDevice& d : rigDevices()) ours |= d.name == first;
    // The STARTs below open whatever driver is listed first. If that is not one of the rig's, the
    // test is skipped rather than run on an unrelated driver.
    if (!ours) GTEST_SKIP() << "another driver is registered first: " << first;
    // Just below the list, well past its end, and both ends of the 64-bit range.
    for (int64_t device : {int64_t{-1}, int64_t{1000}, INT64_MIN, INT64_MAX}) {
        StartRequest request;
        request.device = device;
        ASSERT_TRUE(succeeded(rig.h().start(request))) << device;
        // The state reports the index actually opened, not the one requested.
        EXPECT_EQ(stateValue(rig.h().state(), "device"), "0") << device;
        EXPECT_EQ(rig.h().session.figures().driver->Name, first);
    }
}

} // namespace
} // namespace vh::enginetest
