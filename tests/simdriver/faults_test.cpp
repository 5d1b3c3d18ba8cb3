// Fault injection: each configuration key makes the device misbehave the
// way real drivers do, and the device stays safe to stop, dispose and
// release whatever the host does.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/result_checks.hpp"
#include "device.hpp"
#include "sim_support.hpp"
#include "wav.hpp"

namespace {
using vhtest::succeeded;

using simtest::callSlot;
using simtest::ConfigScope;
using simtest::countCalls;
using simtest::Recorder;
using simtest::Session;
using simtest::testDevices;
using simtest::word;

// Reads the object's last error through the raw slot. The buffer is cleared first, so a slot that
// writes nothing yields an empty string. Call it right after the failing call, before another one
// can replace the message.
std::string errorMessage(vh::DriverObject& d) {
    char text[124];
    std::memset(text, 0, sizeof text);
    callSlot(d.get(), vh::SlotGetErrorMessage, word(text));
    return text;
}

// Callbacks arrive on the driver's thread while the test reads, so the counter is taken under the
// recorder's lock.
int64_t switchesNow(Recorder& r) {
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.switches;
}

// Reads the log again every 5 ms until the call turns up or the time is over. The loop tests the
// clock at its end, so a timeout of 0 still reads the log once, which serves as a check that the
// line is there already.
bool logHas(const std::string& path, const std::string& call, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        for (const auto& e : simtest::readLog(path))
            if (e.call == call) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

TEST(SimFaults, CreationRefusedWithTheGivenResult) {
    ConfigScope scope(simtest::deviceHeader(0) + "fault.create = 0x8007000E\nlog = ${LOG}\n");
    auto created = vh::DriverObject::create(testDevices()[0].clsid);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "CoCreate 0x8007000E");
    auto log = simtest::readLog(scope.logPath());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].call, "create");
    EXPECT_EQ(log[0].result, "0x8007000E");
    // The refused attempt is logged as a "create" line with its result, but it must not count as a
    // created object.
    EXPECT_TRUE(simtest::createdObjects(log).empty());
}

// The name is used twice: as the configuration key after "fault." and to pick out, among all the
// queries made, the one that has to fail.
struct QueryFault {
    const char* call;
    int32_t code;
};

class SimQueryFaults : public ::testing::TestWithParam<QueryFault> {};

// The chosen query fails with its code and writes nothing; the others work.
TEST_P(SimQueryFaults, FailsAloneAndWritesNothing) {
    // Held as std::string so that the comparisons with literals below compare text and not
    // pointers.
    const std::string call = GetParam().call;
    ConfigScope scope(simtest::deviceHeader(0) + "fault." + call + " = " +
                      std::to_string(GetParam().code) + "\n");
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    // -7 is a value the device would not report, so finding it unchanged after the failed call
    // shows that nothing was written.
    int32_t a = -7, b = -7, c = -7, d = -7;
    double rate = -7;
    // The result arrives already evaluated, so the message is fetched directly after its own query
    // and before the next one is made. Searching backwards from position 0 tests for a prefix,
    // leaving the rest of the message free.
    auto expect = [&](const std::string& name, int32_t result) {
        EXPECT_EQ(result, name == call ? GetParam().code : 0) << name;
        if (name == call) {
            EXPECT_EQ(errorMessage(s.driver).rfind(name + " failed", 0), 0u);
        }
    };
    expect("getChannels", s.driver.getChannels(&a, &b));
    if (call == "getChannels") {
        EXPECT_EQ(std::make_pair(a, b), std::make_pair(-7, -7));
    }
    // A getChannels that succeeded has overwritten both values, so they are put back before the
    // next query is judged.
    a = b = -7;
    expect("getLatencies", s.driver.getLatencies(&a, &b));
    if (call == "getLatencies") {
        EXPECT_EQ(std::make_pair(a, b), std::make_pair(-7, -7));
    }
    a = b = -7;
    expect("getBufferSize", s.driver.getBufferSize(&a, &b, &c, &d));
    if (call == "getBufferSize") {
        // Four untouched values of -7 add up to -28.
        EXPECT_EQ(a + b + c + d, -28);
    }
    expect("getSampleRate", s.driver.getSampleRate(&rate));
    if (call == "getSampleRate") {
        EXPECT_EQ(rate, -7);
    }
    // In the runs where another query is chosen these two must return 0, so 48000 has to be a rate
    // the device accepts without a rates line here.
    expect("canSampleRate", callSlot(s.driver.get(), vh::SlotCanSampleRate, 48000.0));
    expect("setSampleRate", callSlot(s.driver.get(), vh::SlotSetSampleRate, 48000.0));
    int32_t count = 1;
    simdriver::ClockSourceInfo clock{};
    expect("getClockSources",
           callSlot(s.driver.get(), vh::SlotGetClockSources, word(&clock), word(&count)));
    vh::asioChannelInfo info{};
    info.isInput = 1;
    expect("getChannelInfo", s.driver.getChannelInfo(&info));
}

// One run per query. The codes are plain numbers because they are also written into the
// configuration text, and they vary so that a fixed error code in the driver would not pass.
INSTANTIATE_TEST_SUITE_P(
    Calls, SimQueryFaults,
    ::testing::Values(QueryFault{"getChannels", -1000}, QueryFault{"getLatencies", -999},
                      QueryFault{"getBufferSize", -1000}, QueryFault{"getSampleRate", -995},
                      QueryFault{"canSampleRate", -995}, QueryFault{"setSampleRate", -997},
                      QueryFault{"getClockSources", -1000}, QueryFault{"getChannelInfo", -998}));

TEST(SimFaults, ChannelInfoFailsForTheChosenChannelsOnly) {
    ConfigScope scope(simtest::deviceHeader(0) +
                      "inputs = 3\noutputs = 2\nfault.getChannelInfo.channels = in1 out0\n");
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    // The pairs are isInput and channel. "in1 out0" therefore hits {1, 1} and {0, 0}, while {0, 1}
    // and {1, 0} show that the same numbers in the other direction still work.
    const std::pair<int32_t, int32_t> channels[] = {{1, 0}, {1, 1}, {1, 2}, {0, 0}, {0, 1}};
    const int32_t expected[] = {0, vh::ASE_NotPresent, 0, vh::ASE_NotPresent, 0};
    for (size_t i = 0; i < 5; ++i) {
        vh::asioChannelInfo info{};
        info.isInput = channels[i].first;
        info.channel = channels[i].second;
        EXPECT_EQ(s.driver.getChannelInfo(&info), expected[i]) << i;
    }
}

class SimReportedRates : public ::testing::TestWithParam<const char*> {};

TEST_P(SimReportedRates, GetSampleRateSaysWhatIsConfigured) {
    ConfigScope scope(simtest::deviceHeader(0) + "fault.sample_rate = " + GetParam() + "\n");
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    double rate = 0;
    ASSERT_EQ(s.driver.getSampleRate(&rate), 0);
    // The expectation is parsed from the same text the configuration holds, so the two cannot
    // drift apart when a value is added.
    const double expected = std::strtod(GetParam(), nullptr);
    // NaN compares unequal to itself, so it needs a check of its own.
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(rate));
    else
        EXPECT_EQ(rate, expected);
}

// Zero, fractions, infinity, NaN and a negative rate are handed on unchanged with result 0, and
// opening the device must succeed with each of them.
INSTANTIATE_TEST_SUITE_P(Rates, SimReportedRates,
                         ::testing::Values("0", "44099.5", "0.4", "nan", "1e300", "inf", "-48000"));

TEST(SimFaults, CreateBuffersAndStartReturnTheGivenErrors) {
    {
        ConfigScope scope(simtest::deviceHeader(0) + "fault.createBuffers = -1000\n");
        Recorder recorder;
        Session s;
        ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
        EXPECT_EQ(s.prepare(recorder, 1, 1, 256), -1000);
        // A refused createBuffers leaves the addresses at zero, so the host has no pointer it
        // could use by mistake.
        EXPECT_EQ(s.buffers[0].Buffer0, 0u);
        EXPECT_EQ(errorMessage(s.driver), "createBuffers failed");
        s.close();
    }
    {
        ConfigScope scope(simtest::deviceHeader(0) + "fault.start = -999\n");
        Recorder recorder;
        Session s;
        ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
        ASSERT_EQ(s.prepare(recorder, 1, 1, 64), 0);
        EXPECT_EQ(s.driver.start(), -999);
        // Gives a thread that had started in spite of the error time to call back. With 64 frames
        // a period is far shorter than this wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(switchesNow(recorder), 0);
        s.close();
    }
}

TEST(SimFaults, CreateBuffersChecksWhatTheHostAsks) {
    ConfigScope scope(simtest::deviceHeader(0) +
                      "inputs = 2\noutputs = 2\nbuffer_min = 64\nbuffer_max = 1024\n");
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    // Both calls depend on buffers existing, and without them they are refused as the wrong mode,
    // not ignored.
    EXPECT_EQ(s.driver.start(), vh::ASE_InvalidMode); // no buffers yet
    EXPECT_EQ(s.driver.disposeBuffers(), vh::ASE_InvalidMode);
    std::vector<vh::asioBufferInfo> b = {{1, 0, 0, 0}, {0, 1, 0, 0}};
    // Takes b by reference, so the edits to b[1] below apply to the next call.
    auto create = [&](int32_t count, int32_t frames) {
        return s.driver.createBuffers(b.data(), count, frames, &recorder.callbacks);
    };
    EXPECT_EQ(create(2, 96), vh::ASE_InvalidMode); // sizes double from 64
    // The allowed sizes here are 64, 128, 256, 512 and 1024. 96 lies within the limits but between
    // two steps, 2048 is above the maximum and 0 is below the minimum.
    EXPECT_EQ(errorMessage(s.driver), "buffer size 96 not supported");
    EXPECT_EQ(create(2, 2048), vh::ASE_InvalidMode);
    EXPECT_EQ(create(2, 0), vh::ASE_InvalidMode);
    EXPECT_EQ(create(0, 64), vh::ASE_InvalidParameter);
    // Two inputs and two outputs make four channels, so five entries cannot be right. The vector
    // holds just two, which means the count has to be refused before the entries are read.
    EXPECT_EQ(create(5, 64), vh::ASE_InvalidParameter);
    b[1] = {0, 2, 0, 0};
    EXPECT_EQ(create(2, 64), vh::ASE_InvalidParameter); // no output 2
    b[1] = {1, 0, 0, 0};
    EXPECT_EQ(create(2, 64), vh::ASE_InvalidParameter); // in0 twice
    EXPECT_EQ(b[0].Buffer0, 0u);                        // nothing handed out on refusal
    b[1] = {0, 1, 0, 0};
    EXPECT_EQ(s.driver.createBuffers(b.data(), 2, 64, nullptr), vh::ASE_InvalidParameter);
    // A typed host may leave garbage above a 32-bit argument: only the low
    // half of the word counts.
    ASSERT_EQ(callSlot(s.driver.get(), vh::SlotCreateBuffers, word(b.data()),
                       uintptr_t{0xDEADBEEF00000002ull}, uintptr_t{0x1234567800000080ull},
                       word(&recorder.callbacks)),
              0);
    // Needed before the next create, which would otherwise be refused because buffers exist
    // already.
    EXPECT_EQ(s.driver.disposeBuffers(), 0);
    ASSERT_EQ(create(2, 128), 0);
    EXPECT_NE(b[0].Buffer0, 0u);
    // The two halves of a channel must be separate memory, as the host works on one while the
    // device uses the other.
    EXPECT_NE(b[0].Buffer1, b[0].Buffer0);
    EXPECT_EQ(create(2, 128), vh::ASE_InvalidMode); // already created
    EXPECT_EQ(s.driver.disposeBuffers(), 0);
    s.close();
}

TEST(SimFaults, MissingInputFileOrUnwritableCaptureFailCreateBuffers) {
    {
        ConfigScope scope(simtest::deviceHeader(0) + "input.1 = wav /nonexistent/kick.wav\n");
        Recorder recorder;
        Session s;
        ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
        // Opening the session succeeds; the file matters first when buffers are created. Two
        // inputs are asked for so that input 1, the one with the wav source, is among them.
        EXPECT_EQ(s.prepare(recorder, 2, 0, 256), vh::ASE_HWMalfunction);
        // Only the beginning of the message is compared, as what follows the path is not fixed by
        // this test.
        EXPECT_EQ(errorMessage(s.driver).rfind("input 1: open /nonexistent/kick.wav: ", 0), 0u)
            << errorMessage(s.driver);
    }
    {
        ConfigScope scope(simtest::deviceHeader(0) + "capture = /nonexistent/out.wav\n");
        Recorder recorder;
        Session s;
        ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
        EXPECT_EQ(s.prepare(recorder, 1, 2, 256), vh::ASE_HWMalfunction);
        EXPECT_EQ(errorMessage(s.driver).rfind("capture: open /nonexistent/out.wav: ", 0), 0u)
            << errorMessage(s.driver);
    }
}

class SimEarlyCallbacks : public ::testing::TestWithParam<bool> {};

TEST_P(SimEarlyCallbacks, CallbacksBeforeStartReturns) {
    const bool onCaller = GetParam();
    // 20 ms periods: the thread's own callbacks come well after start returned.
    ConfigScope scope(simtest::deviceHeader(0) + "buffer_min = 960\nbuffer_max = 960\n" +
                      "fault.callbacks_in_start = 3\nfault.callbacks_in_start_thread = " +
                      (onCaller ? "caller" : "driver") + "\n");
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 1, 960), 0);
    ASSERT_EQ(s.driver.start(), 0);
    {
        // The driver's thread may be calling back already, hence the lock, and hence at least
        // three callbacks, not exactly three.
        std::lock_guard<std::mutex> lock(recorder.mutex);
        ASSERT_GE(recorder.switches, 3);
        for (size_t n = 0; n < 3; ++n) {
            // Early callbacks alternate like ordinary ones, giving 0, 1, 0. The thread is the one
            // that called start or the driver's own, depending on the parameter.
            EXPECT_EQ(recorder.indices[n], static_cast<int32_t>(n % 2));
            EXPECT_EQ(recorder.threads[n] == std::this_thread::get_id(), onCaller);
        }
    }
    ASSERT_TRUE(recorder.waitFor(5));
    // The recorder is read without its lock from here on, so the session has to be closed first.
    s.close();
    // The thread carries on where the early callbacks stopped.
    EXPECT_EQ(recorder.indices[3], 1);
    EXPECT_NE(recorder.threads[3], std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Threads, SimEarlyCallbacks, ::testing::Values(true, false));

TEST(SimFaults, BufferIndexTwoEveryNthCallback) {
    ConfigScope scope(simtest::deviceHeader(0) + "pacing = fast\nmax_buffers = 9\n" +
                      "fault.index2_every = 3\ncapture = ${CAPTURE}\noutputs = 1\n");
    Recorder recorder;
    recorder.outputValue = [](int32_t, int64_t) { return 0.5; };
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 1, 64), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(9));
    s.close();
    // The replaced callbacks still use up their turn in the alternation. Counting from 0, callback
    // 2 would have been index 0, so callback 3 goes on with 1, and callback 5 would have been
    // index 1, so callback 6 goes on with 0.
    EXPECT_EQ(recorder.indices, (std::vector<int32_t>{0, 1, 2, 1, 0, 2, 0, 1, 2}));
    // The host left those buffers unwritten: silence goes out.
    auto wav = simdriver::readWav(scope.capturePath());
    ASSERT_TRUE(wav.ok()) << wav.error();
    ASSERT_EQ(wav.value().frames, 9 * 64);
    // One frame in each 64-frame block stands for the block. Blocks 2, 5 and 8 are the ones
    // announced with index 2.
    for (int64_t b = 0; b < 9; ++b)
        EXPECT_EQ(wav.value().at(b * 64 + 5, 0), b % 3 == 2 ? 0.0 : 0.5) << b;
}

TEST(SimFaults, MessagesFromTheCallbackThreadAtTheGivenCallbacks) {
    ConfigScope scope(simtest::deviceHeader(0) + R"(pacing = fast
max_buffers = 8
fault.reset_at = 2 5
fault.buffer_size_change_at = 3
fault.resync_at = 4
fault.latency_change_at = 6
fault.overload_at = 7
log = ${LOG}
)");
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 1, 128), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(8));
    s.close();
    struct Expected {
        int32_t selector, value;
        int64_t before;
    };
    // Listed in the order they are sent, which differs from the order of the keys. A message set
    // for callback n is seen after n - 1 switches, so the reset at 2 and 5 appears with 1 and 4.
    // The size change has no value configured and carries the current size, 128.
    const Expected expected[] = {
        {vh::kAsioResetRequest, 0, 1},     {vh::kAsioBufferSizeChange, 128, 2},
        {vh::kAsioResyncRequest, 0, 3},    {vh::kAsioResetRequest, 0, 4},
        {vh::kAsioLatenciesChanged, 0, 5}, {vh::kAsioOverload, 0, 6}};
    ASSERT_EQ(recorder.messages.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(recorder.messages[i].selector, expected[i].selector) << i;
        EXPECT_EQ(recorder.messages[i].value, expected[i].value) << i;
        // Sent before the callback of that number.
        EXPECT_EQ(recorder.messages[i].afterSwitches, expected[i].before) << i;
        // The messages come from the thread that also delivers the callbacks, so a host handling
        // them is still inside the driver's call.
        EXPECT_EQ(recorder.messages[i].thread, recorder.threads[0]);
    }
}

// What the device announces it also does: the size, rate and latencies it
// announced are its own from then on, for the next object too (as a driver
// keeps its control panel's settings); with fault.messages_once the next
// object sends nothing again, and its first buffer logs the time since the
// request to rebuild.
TEST(SimFaults, AnnouncedChangesHoldForTheNextObject) {
    ConfigScope scope(simtest::deviceHeader(0) + R"(pacing = fast
max_buffers = 8
rates = 48000 44100
fault.messages_once = yes
fault.buffer_size_change_at = 2
fault.buffer_size_change_value = 256
fault.rate_change_at = 3
fault.rate_change_value = 44100
fault.latency_change_at = 4
fault.latency_change_value = 300 400
log = ${LOG}
)");
    int32_t in = 0, out = 0;
    {
        Recorder recorder;
        Session s;
        ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
        ASSERT_EQ(s.prepare(recorder, 1, 1, 128), 0);
        ASSERT_EQ(s.driver.start(), 0);
        ASSERT_TRUE(recorder.waitFor(8));
        ASSERT_EQ(s.driver.getLatencies(&in, &out), 0); // the same object already
        EXPECT_EQ(in, 300);
        EXPECT_EQ(out, 400);
        s.close();
        // Two messages for three changes: the new rate arrives through the host's separate rate
        // callback and is recorded in rateChanges.
        ASSERT_EQ(recorder.messages.size(), 2u);
        EXPECT_EQ(recorder.messages[0].selector, vh::kAsioBufferSizeChange);
        EXPECT_EQ(recorder.messages[0].value, 256);
        EXPECT_EQ(recorder.messages[1].selector, vh::kAsioLatenciesChanged);
        EXPECT_EQ(recorder.rateChanges, std::vector<double>{44100.0});
    }
    Recorder recorder;
    Session s;
    // A new object under the same configuration scope. The values read below come from what the
    // first object announced, since the file itself has not changed.
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(s.driver.getBufferSize(&minimum, &maximum, &preferred, &granularity), 0);
    // The announced size becomes the whole range: minimum, maximum and preferred all move to 256,
    // which is why 128 is refused further down.
    EXPECT_EQ(minimum, 256);
    EXPECT_EQ(maximum, 256);
    EXPECT_EQ(preferred, 256);
    double rate = 0;
    ASSERT_EQ(s.driver.getSampleRate(&rate), 0);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_NE(s.prepare(recorder, 1, 1, 128), 0); // the old size is gone
    // Succeeds on the same session directly after the refusal, so a failed prepare must leave
    // nothing behind that blocks another try.
    ASSERT_EQ(s.prepare(recorder, 1, 1, 256), 0);
    ASSERT_EQ(s.driver.getLatencies(&in, &out), 0);
    EXPECT_EQ(in, 300);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(8));
    s.close();
    // The second run also passes callbacks 2, 3 and 4, where the changes are configured, so empty
    // lists show that the messages were held back and not just out of reach.
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_TRUE(recorder.rateChanges.empty());
    const auto log = simtest::readLog(scope.logPath());
    const std::vector<int64_t> made = simtest::createdObjects(log);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(countCalls(log, made[0], "rebuilt"), 0);
    EXPECT_EQ(countCalls(log, made[1], "rebuilt"), 1);
}

TEST(SimFaults, NullBufferAddressesForTheChosenChannels) {
    ConfigScope scope(simtest::deviceHeader(0) + "pacing = fast\nmax_buffers = 4\n" +
                      "fault.null_buffers = in1 out0\ncapture = ${CAPTURE}\n" +
                      "input.0 = bursts at=0 length=100000 shape=dc amplitude=0.25\n");
    Recorder recorder;
    recorder.outputValue = [](int32_t output, int64_t) { return output == 1 ? -0.5 : 0.5; };
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 2, 2, 64), 0);
    // Buffers are laid out inputs first, so entries 0 and 1 are in0 and in1, and entries 2 and 3
    // are out0 and out1. The null ones are therefore entries 1 and 2.
    EXPECT_NE(s.buffers[0].Buffer0, 0u);
    EXPECT_EQ(s.buffers[1].Buffer0, 0u);
    EXPECT_EQ(s.buffers[1].Buffer1, 0u);
    EXPECT_EQ(s.buffers[2].Buffer0, 0u);
    EXPECT_EQ(s.buffers[2].Buffer1, 0u);
    EXPECT_NE(s.buffers[3].Buffer1, 0u);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(4));
    s.close();
    // Four callbacks of 64 frames make 256 samples, well inside the constant burst of 100000
    // frames, so the working input is unaffected by its null neighbour.
    EXPECT_EQ(recorder.inputs[0], std::vector<double>(256, 0.25));
    auto wav = simdriver::readWav(scope.capturePath());
    ASSERT_TRUE(wav.ok()) << wav.error();
    for (int64_t f = 0; f < 256; ++f) {
        // The recorder would supply 0.5 for output 0, but without an address nothing can be
        // written and the capture holds silence. Output 1 is compared after conversion to its
        // sample type.
        ASSERT_EQ(wav.value().at(f, 0), 0.0);
        ASSERT_EQ(wav.value().at(f, 1), simtest::engineWritten(-0.5, 18));
    }
}

TEST(SimFaults, ASlowStopKeepsCallingBackWhileItWindsDown) {
    // 64 frames at 64000 Hz give a 1 ms period, so the 150 ms stop leaves room for many callbacks.
    ConfigScope scope(simtest::deviceHeader(0) +
                      "buffer_min = 64\nsample_rate = 64000\nfault.stop_delay_ms = 150\n");
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 1, 64), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(2));
    const int64_t before = switchesNow(recorder);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.driver.stop(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    const int64_t after = switchesNow(recorder);
    // One callback may slip in between reading the counter and calling stop, so more than one is
    // required to prove that they go on during the stop itself.
    EXPECT_GT(after, before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Once stop has returned the count must stand still. 20 ms would be enough for about twenty
    // more periods.
    EXPECT_EQ(switchesNow(recorder), after);
    s.close();
}

// Callbacks still arrive after stop returned; disposeBuffers and Release wait
// for the driver's thread before freeing anything.
class SimLateCallbacks : public ::testing::TestWithParam<bool> {};

TEST_P(SimLateCallbacks, DisposeAndReleaseWaitForThem) {
    const bool disposeFirst = GetParam();
    // Long periods of 960 frames keep the five late callbacks well apart, so the teardown below
    // really starts while some are still to come.
    ConfigScope scope(simtest::deviceHeader(0) + "buffer_min = 960\nbuffer_max = 960\n" +
                      "fault.callbacks_after_stop = 5\nlog = ${LOG}\noutputs = 1\n");
    Recorder recorder;
    recorder.outputValue = [](int32_t, int64_t) { return 0.25; };
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 1, 960), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(2));
    ASSERT_EQ(s.driver.stop(), 0);
    // With true, disposeBuffers has to do the waiting; with false the release finds the buffers
    // still there and has to wait itself.
    if (disposeFirst) {
        EXPECT_EQ(s.driver.disposeBuffers(), 0);
    }
    s.driver.reset();
    // Taken without a further wait after the release, so a callback still under way or due at that
    // moment would raise the count during the pause and fail the check.
    const int64_t total = switchesNow(recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(switchesNow(recorder), total);

    // Five callbacks marked late, all after the stop line and before the
    // teardown; nothing after it.
    auto log = simtest::readLog(scope.logPath());
    int lines = 0, late = 0;
    bool stopped = false;
    std::string teardown;
    for (const auto& e : log) {
        if (e.call == "stop") stopped = true;
        // Just the first teardown line counts. By then all five late callbacks must be logged,
        // which shows that the driver waited for them before it went on.
        if ((e.call == "disposeBuffers" || e.call == "destroyed") && teardown.empty()) {
            teardown = e.call;
            EXPECT_EQ(late, 5);
        }
        if (e.call != ">bufferSwitch" && e.call != ">bufferSwitchTimeInfo") continue;
        ++lines;
        EXPECT_TRUE(teardown.empty());
        if (e.rest.find(" late") != std::string::npos) {
            EXPECT_TRUE(stopped);
            ++late;
        }
    }
    EXPECT_EQ(late, 5);
    EXPECT_EQ(teardown, disposeFirst ? "disposeBuffers" : "destroyed");
    // Each callback line in the log matches one switch seen by the recorder, so none was logged
    // without reaching the host and none reached it unlogged.
    EXPECT_EQ(total, lines);
}

INSTANTIATE_TEST_SUITE_P(Teardown, SimLateCallbacks, ::testing::Values(true, false));

TEST(SimFaults, ReleasedWhileRunningStopsAndFreesEverything) {
    ConfigScope scope(simtest::deviceHeader(0) +
                      "buffer_min = 64\nsample_rate = 64000\nlog = ${LOG}\n");
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 2, 2, 64), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(3));
    s.driver.reset(); // no stop, no disposeBuffers
    const int64_t total = switchesNow(recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(switchesNow(recorder), total);
    // The timeout is 0 because the release was made on this thread and has returned, so the
    // destruction must be in the log already.
    EXPECT_TRUE(logHas(scope.logPath(), "destroyed", std::chrono::milliseconds(0)));
}

// The driver's own thread drops the last reference here, so the object has to finish its
// destruction without that thread waiting for itself. The test works on the raw pointer, because a
// wrapper would release the object a second time.
TEST(SimFaults, ReleasedFromInsideItsOwnCallback) {
    ConfigScope scope(simtest::deviceHeader(0) +
                      "buffer_min = 64\nsample_rate = 64000\nlog = ${LOG}\n");
    auto created = vh::DriverObject::create(testDevices()[0].clsid);
    ASSERT_TRUE(created.ok()) << created.error();
    void* raw = created.value().get();
    // The extra reference must be taken before the wrapper is reset, or the object would be
    // destroyed at that point.
    callSlot(raw, vh::SlotAddRef);
    created.value().reset(); // the one reference left is the callback's to drop
    // Unlike the other slots, init reports success as 1, not 0. The argument is the window handle,
    // and none is given.
    ASSERT_EQ(callSlot(raw, vh::SlotInit, uintptr_t{0}), 1);
    Recorder recorder;
    // No driver wrapper exists for the recorder to call back into, and attach below is given
    // nullptr for the same reason.
    recorder.callOutputReady = false;
    std::vector<vh::asioBufferInfo> buffers = {{1, 0, 0, 0}, {0, 0, 0, 0}};
    std::vector<int32_t> types = {18, 18};
    ASSERT_EQ(callSlot(raw, vh::SlotCreateBuffers, word(buffers.data()), uintptr_t{2},
                       uintptr_t{64}, word(&recorder.callbacks)),
              0);
    recorder.attach(nullptr, &buffers, &types, 64);
    // Both variables are shared with the driver's thread. They are declared, like the buffers,
    // outside the callback because it refers to them by address until its last call.
    std::atomic<int> seen{0};
    std::atomic<bool> released{false};
    recorder.inCallback = [&](int32_t) {
        // fetch_add returns the old value, so old value 2 plus 1 marks the third callback, and the
        // reference is dropped exactly once.
        if (seen.fetch_add(1) + 1 == 3) {
            callSlot(raw, vh::SlotRelease);
            released.store(true); // the last thing the callback touches here
        }
    };
    // From here on this thread must not use raw again: the callback may have released the object
    // already.
    ASSERT_EQ(callSlot(raw, vh::SlotStart), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!released.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(released.load());
    // Setting released does not mean the object is gone, as the callback still has to return and
    // the teardown ends on another thread. The log is therefore polled for up to five seconds.
    EXPECT_TRUE(logHas(scope.logPath(), "destroyed", std::chrono::milliseconds(5000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The third callback, which released the object, must be the last one, even though the wait
    // before covers about twenty periods of 1 ms.
    EXPECT_EQ(switchesNow(recorder), 3);
}

} // namespace
