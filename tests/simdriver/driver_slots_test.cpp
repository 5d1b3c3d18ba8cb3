// Every slot of a driver object answers as its configuration says, objects
// are counted and released exactly once, and several devices live side by
// side. The objects are created through the engine's own interface:
// CoCreateInstance from the registry under Wine, the linked driver natively.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "com_server.hpp"
#include "common/result_checks.hpp"
#include "device.hpp"
#include "host_os.hpp"
#include "sim_support.hpp"
#include "simdriver_api.hpp"

namespace {
using vhtest::failedWith;
using vhtest::succeeded;

using simtest::callSlot;
using simtest::ConfigScope;
using simtest::Session;
using simtest::testDevices;
using simtest::word;

// The numbers differ between neighbouring keys (3 and 5, 300 and 700), so an answer with its two
// fields swapped fails. output_types lists two types for five outputs, which exercises the rule
// for a list shorter than the channel count.
const std::string kQueries = R"(version = 42
inputs = 3
outputs = 5
input_types = 17 19 0
output_types = 20 24
sample_rate = 44100
rates = 44100 96000
buffer_min = 32
buffer_max = 4096
buffer_preferred = 512
buffer_granularity = -1
input_latency = 300
output_latency = 700
log = ${LOG}
)";

// Session opens the device with init already done, the queries go through the engine's wrapper
// first and then straight through the object's slots, and after close the log is checked against
// what was asked.
TEST(SimSlots, QueriesAnswerAsConfigured) {
    ConfigScope scope(simtest::deviceHeader(0) + kQueries);
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));

    // The start values are ones the configuration cannot produce, so a call that returns 0 without
    // writing its results still fails the comparisons.
    int32_t in = -1, out = -1;
    EXPECT_EQ(s.driver.getChannels(&in, &out), 0);
    EXPECT_EQ(in, 3);
    EXPECT_EQ(out, 5);
    int32_t inLat = -1, outLat = -1;
    EXPECT_EQ(s.driver.getLatencies(&inLat, &outLat), 0);
    EXPECT_EQ(inLat, 300);
    EXPECT_EQ(outLat, 700);
    int32_t mn = 0, mx = 0, pref = 0, gran = 0;
    EXPECT_EQ(s.driver.getBufferSize(&mn, &mx, &pref, &gran), 0);
    EXPECT_EQ(mn, 32);
    EXPECT_EQ(mx, 4096);
    EXPECT_EQ(pref, 512);
    EXPECT_EQ(gran, -1);
    double rate = 0;
    EXPECT_EQ(s.driver.getSampleRate(&rate), 0);
    EXPECT_EQ(rate, 44100.0);

    const int32_t inputTypes[] = {17, 19, 0};
    // The last listed type carries on for the remaining channels: with "20 24" and five outputs,
    // output 0 is 20 and outputs 1 to 4 are all 24.
    const int32_t outputTypes[] = {20, 24, 24, 24, 24};
    for (int32_t ch = 0; ch < 3; ++ch) {
        vh::asioChannelInfo info{};
        info.channel = ch;
        info.isInput = 1;
        EXPECT_EQ(s.driver.getChannelInfo(&info), 0);
        EXPECT_EQ(info.type, inputTypes[ch]);
        EXPECT_EQ(info.isActive, 0); // no buffers yet
        // Channel numbers count from 0 but names count from 1, so input 0 is "In 1".
        EXPECT_STREQ(info.name, ("In " + std::to_string(ch + 1)).c_str());
    }
    for (int32_t ch = 0; ch < 5; ++ch) {
        // isInput stays 0 from the value initialisation, which makes this a question about an
        // output.
        vh::asioChannelInfo info{};
        info.channel = ch;
        EXPECT_EQ(s.driver.getChannelInfo(&info), 0);
        EXPECT_EQ(info.type, outputTypes[ch]);
    }
    // Input 3 is one past the three inputs, while an output 3 does exist. The range therefore has
    // to be checked against the direction asked for, not against the larger count.
    vh::asioChannelInfo missing{};
    missing.channel = 3;
    missing.isInput = 1;
    EXPECT_EQ(s.driver.getChannelInfo(&missing), vh::ASE_InvalidParameter);

    void* obj = s.driver.get();
    char name[64];
    // The filler makes sure the comparison rests on what the driver wrote, terminator included,
    // and not on bytes that happened to be zero.
    std::memset(name, 'x', sizeof name);
    callSlot(obj, vh::SlotGetDriverName, word(name));
    EXPECT_STREQ(name, testDevices()[0].name.c_str());
    EXPECT_EQ(callSlot(obj, vh::SlotGetDriverVersion), 42);
    EXPECT_EQ(callSlot(obj, vh::SlotCanSampleRate, 96000.0), 0);
    EXPECT_EQ(callSlot(obj, vh::SlotCanSampleRate, 48000.0), vh::ASE_NoClock);
    // 48000 is not in the rates list. The message must be read straight after this refusal, and
    // the later change to 96000 has to succeed on the same object and show up in getSampleRate.
    EXPECT_EQ(callSlot(obj, vh::SlotSetSampleRate, 48000.0), vh::ASE_NoClock);
    char message[124];
    callSlot(obj, vh::SlotGetErrorMessage, word(message));
    EXPECT_STREQ(message, "sample rate not supported");
    EXPECT_EQ(callSlot(obj, vh::SlotSetSampleRate, 96000.0), 0);
    EXPECT_EQ(s.driver.getSampleRate(&rate), 0);
    EXPECT_EQ(rate, 96000.0);

    simdriver::ClockSourceInfo clocks[2] = {};
    // The count goes in as the room in the array and comes back as the number of sources filled
    // in, so 2 turns into 1.
    int32_t count = 2;
    EXPECT_EQ(callSlot(obj, vh::SlotGetClockSources, word(clocks), word(&count)), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].isCurrentSource, 1);
    EXPECT_STREQ(clocks[0].name, "Internal");
    EXPECT_EQ(callSlot(obj, vh::SlotSetClockSource, uintptr_t{0}), 0);
    // Only the low 32 bits of a word carry a 32-bit argument.
    EXPECT_EQ(callSlot(obj, vh::SlotSetClockSource, uintptr_t{0xFFFFFFFF00000000ull}), 0);
    // With a single clock source, index 0 is the one valid choice and 1 is already out of range.
    EXPECT_EQ(callSlot(obj, vh::SlotSetClockSource, uintptr_t{1}), vh::ASE_InvalidParameter);
    // The device has not been started, so there is no position to report and the call answers with
    // its own error code instead of 0.
    uint32_t position[2], stamp[2];
    EXPECT_EQ(callSlot(obj, vh::SlotGetSamplePosition, word(position), word(stamp)),
              vh::ASE_SPNotAdvancing);
    EXPECT_EQ(callSlot(obj, vh::SlotControlPanel), 0);
    EXPECT_EQ(callSlot(obj, vh::SlotFuture, uintptr_t{1}, uintptr_t{0}), vh::ASE_InvalidParameter);
    s.close();

    auto log = simtest::readLog(scope.logPath());
    ASSERT_FALSE(log.empty());
    // Without this flag the loop would pass on a log that holds no getChannels line at all.
    bool sawChannels = false;
    for (const auto& e : log)
        if (e.call == "getChannels") {
            sawChannels = true;
            EXPECT_EQ(e.arg("inputs"), "3");
            EXPECT_EQ(e.arg("outputs"), "5");
            EXPECT_EQ(e.result, "0");
        }
    EXPECT_TRUE(sawChannels);
}

// Creates the object without a Session, because Session::open also runs init. The object exists
// and can be called, but its device slots answer ASE_NotPresent until init has been done.
TEST(SimSlots, CallsBeforeInitAreRefused) {
    ConfigScope scope(simtest::deviceHeader(1));
    auto created = vh::DriverObject::create(testDevices()[1].clsid);
    ASSERT_TRUE(created.ok()) << created.error();
    int32_t in = 0, out = 0;
    EXPECT_EQ(created.value().getChannels(&in, &out), vh::ASE_NotPresent);
    EXPECT_EQ(created.value().start(), vh::ASE_NotPresent);
}

// The reference count, read from the log: it reaches zero once, with the last
// Release, and the object is destroyed right then.
void expectReleasedOnce(const std::vector<simtest::LogEntry>& log, int64_t object) {
    // Starting from zero means the reference handed out at creation must itself appear in the log
    // as a successful QueryInterface or an AddRef. One QueryInterface, one AddRef and two Releases
    // trace as 1, 2, 1, 0.
    int64_t refs = 0;
    int zeroes = 0;
    bool destroyed = false;
    for (const auto& e : log) {
        if (e.object != object) continue;
        // This check stands before the flag is set below, so the "destroyed" line itself passes
        // and a later line of the same object does not.
        EXPECT_FALSE(destroyed) << "call after destruction: " << e.call;
        // A refused QueryInterface hands out no reference, so lines with another result leave the
        // count alone.
        if (e.call == "QueryInterface" && e.result == "0x00000000") ++refs;
        if (e.call == "AddRef") {
            EXPECT_EQ(std::stoll(e.result), ++refs);
        }
        if (e.call == "Release") {
            EXPECT_EQ(std::stoll(e.result), --refs);
            if (refs == 0) ++zeroes;
        }
        if (e.call == "destroyed") destroyed = true;
    }
    EXPECT_EQ(zeroes, 1);
    EXPECT_TRUE(destroyed);
}

TEST(SimSlots, ReferenceCountingAndQueryInterface) {
    ConfigScope scope(simtest::deviceHeader(0) + "log = ${LOG}\n");
    const std::string logPath = scope.logPath();
    {
        auto created = vh::DriverObject::create(testDevices()[0].clsid);
        ASSERT_TRUE(created.ok()) << created.error();
        void* obj = created.value().get();
        void* same = nullptr;
        EXPECT_EQ(
            callSlot(obj, vh::SlotQueryInterface, word(&simdriver::kIID_IUnknown), word(&same)), 0);
        EXPECT_EQ(same, obj);
        // By ASIO convention the class id doubles as the interface id, so the object must answer
        // to its own clsid as well as to IUnknown.
        EXPECT_EQ(callSlot(obj, vh::SlotQueryInterface, word(&testDevices()[0].clsid), word(&same)),
                  0);
        // Starts out non-null to prove that a refused query clears the caller's pointer.
        void* other = obj;
        const vh::guid foreign = testDevices()[1].clsid;
        EXPECT_EQ(callSlot(obj, vh::SlotQueryInterface, word(&foreign), word(&other)),
                  simdriver::kE_NOINTERFACE);
        EXPECT_EQ(other, nullptr);
        // The test compares relative values, not absolute ones. If creation leaves one reference,
        // the two successful queries make it 3 and AddRef 4; the three Releases then return 3, 2
        // and 1, and the wrapper still owns the last one.
        const int32_t afterAddRef = callSlot(obj, vh::SlotAddRef);
        EXPECT_EQ(callSlot(obj, vh::SlotRelease), afterAddRef - 1);
        EXPECT_EQ(callSlot(obj, vh::SlotRelease), afterAddRef - 2);
        EXPECT_EQ(callSlot(obj, vh::SlotRelease), afterAddRef - 3);
    } // the engine's wrapper releases the last reference
    auto log = simtest::readLog(logPath);
    auto objects = simtest::createdObjects(log);
    ASSERT_EQ(objects.size(), 1u);
    expectReleasedOnce(log, objects[0]);
}

TEST(SimSlots, OneReleasePerCreationThroughAFullRun) {
    ConfigScope scope(simtest::deviceHeader(0) +
                      "log = ${LOG}\npacing = fast\nmax_buffers = 4\nbuffer_min = 64\n");
    const std::string logPath = scope.logPath();
    for (int run = 0; run < 3; ++run) {
        // Declared before the session so that it is destroyed after it: the driver calls into the
        // recorder, which must still exist if a failed assertion leaves the loop body early.
        simtest::Recorder recorder;
        Session s;
        ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
        ASSERT_EQ(s.prepare(recorder, 2, 2, 64), 0);
        ASSERT_EQ(s.driver.start(), 0);
        ASSERT_TRUE(recorder.waitFor(4));
        s.close();
    }
    auto log = simtest::readLog(logPath);
    auto objects = simtest::createdObjects(log);
    ASSERT_EQ(objects.size(), 3u);
    for (int64_t object : objects) {
        SCOPED_TRACE(object);
        expectReleasedOnce(log, object);
        // The test calls neither stop nor disposeBuffers itself, so both lines come from closing
        // the session, and closing must not repeat them.
        EXPECT_EQ(simtest::countCalls(log, object, "stop"), 1);
        EXPECT_EQ(simtest::countCalls(log, object, "disposeBuffers"), 1);
    }
}

TEST(SimSlots, AClassNobodyRegisteredIsNotCreated) {
    // Configured, but kept out of the registry: unknown to COM as to the
    // native stand-in.
    ConfigScope scope("[device]\nname = Ghost\nclsid = {5D1F3A10-6C2B-4E8F-9A01-00000000DEAD}\n"
                      "registered = no\n");
    auto created = vh::DriverObject::create(simtest::unknownClsid());
    ASSERT_FALSE(created.ok());
    // The text carries the HRESULT, here REGDB_E_CLASSNOTREG, the code COM uses for a class it
    // does not know.
    EXPECT_EQ(created.error(), "CoCreate 0x80040154");
}

// All three sessions are alive at once, and the third fails in init between the first two opening
// and answering. The two good devices have different channel counts and rates, so settings shared
// between objects, or results left over from the previous call, would show.
TEST(SimSlots, SeveralDevicesFromOneServerEachWithItsOwnBehaviour) {
    ConfigScope scope(simtest::deviceHeader(0) + "inputs = 2\noutputs = 2\nsample_rate = 44100\n" +
                      simtest::deviceHeader(1) + "inputs = 8\noutputs = 0\nsample_rate = 96000\n" +
                      simtest::deviceHeader(2) + "inputs = 1\noutputs = 6\nfault.init = yes\n");
    Session a, b, c;
    ASSERT_TRUE(succeeded(a.open(testDevices()[0].clsid)));
    ASSERT_TRUE(succeeded(b.open(testDevices()[1].clsid)));
    EXPECT_TRUE(failedWith(c.open(testDevices()[2].clsid), "init failed"));
    int32_t in = 0, out = 0;
    double rate = 0;
    EXPECT_EQ(a.driver.getChannels(&in, &out), 0);
    EXPECT_EQ(std::make_pair(in, out), std::make_pair(2, 2));
    EXPECT_EQ(b.driver.getChannels(&in, &out), 0);
    EXPECT_EQ(std::make_pair(in, out), std::make_pair(8, 0));
    EXPECT_EQ(a.driver.getSampleRate(&rate), 0);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(b.driver.getSampleRate(&rate), 0);
    EXPECT_EQ(rate, 96000.0);
    char message[124];
    // A failed init leaves the object in the session, so it can still be asked for the reason.
    callSlot(c.driver.get(), vh::SlotGetErrorMessage, word(message));
    EXPECT_STREQ(message, "init refused by the device");
}

#ifdef _WIN32
// A host started without SIMDRIVER_CONFIG finds the file recorded with the
// class when it was registered (regsvr32); the variable, when set, wins.
TEST(SimSlots, TheConfigurationRecordedAtRegistrationServesAHostWithoutTheVariable) {
    const std::string clsid = simdriver::formatGuid(testDevices()[0].clsid);
    // Removes the recorded path on every way out of the test, including a failed ASSERT. As the
    // first local with a destructor that matters here, it runs after the session and the scope are
    // gone.
    struct Forget {
        std::string clsid;
        ~Forget() { simdriver::os::recordConfiguration(clsid, std::nullopt); }
    } forget{clsid};
    ConfigScope scope(simtest::deviceHeader(0) + "inputs = 3\n");
    const std::string other = simtest::dataPath("recorded-other.conf");
    // The two files differ in their input count, so the count alone tells which file was used: 3
    // for the recorded one, 5 for the one named by the variable.
    simtest::writeFile(other, simtest::deviceHeader(0) + "inputs = 5\n");
    struct Case {
        const char* what;
        std::optional<std::string> recorded;
        std::optional<std::string> variable;
        int32_t inputs; // 0: not created
    };
    const Case cases[] = {
        {"the recorded file", scope.path(), std::nullopt, 3},
        {"the variable wins", scope.path(), other, 5},
        {"a recorded file that is gone", simtest::dataPath("gone.conf"), std::nullopt, 0},
        {"nothing recorded", std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sources are set anew for every case, with nullopt clearing them, so nothing carries
        // over from the case before or from ConfigScope.
        ASSERT_TRUE(simdriver::os::recordConfiguration(clsid, c.recorded));
        // A path counts as recorded even when its file does not exist; the lack of the file shows
        // up later, at creation.
        EXPECT_EQ(simdriver::os::recordedConfiguration(clsid).has_value(), c.recorded.has_value());
        simdriver::os::setEnvironment(simdriver::kConfigVariable, c.variable);
        Session session;
        if (c.inputs == 0) {
            EXPECT_TRUE(failedWith(session.open(testDevices()[0].clsid), "CoCreate 0x80040111"));
            continue;
        }
        ASSERT_TRUE(succeeded(session.open(testDevices()[0].clsid)));
        int32_t in = 0, out = 0;
        EXPECT_EQ(session.driver.getChannels(&in, &out), 0);
        EXPECT_EQ(in, c.inputs);
    }
}
#endif

#ifndef _WIN32
// The native stand-in for CoCreateInstance and DllCanUnloadNow.
TEST(SimSlots, ServerCountsItsObjects) {
    ConfigScope scope(simtest::deviceHeader(0));
    // The answer covers the whole server, so an object or lock left over at this point would
    // already fail the test. That makes the later changes attributable to the calls made here.
    EXPECT_EQ(simdriver::canUnloadNow(), simdriver::kS_OK);
    void* obj = nullptr;
    ASSERT_EQ(simdriver::createInstance(testDevices()[0].clsid, &obj), 0);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(simdriver::canUnloadNow(), simdriver::kS_FALSE);
    EXPECT_EQ(callSlot(obj, vh::SlotRelease), 0);
    EXPECT_EQ(simdriver::canUnloadNow(), simdriver::kS_OK);
    EXPECT_EQ(simdriver::createInstance(testDevices()[0].clsid, nullptr), simdriver::kE_POINTER);

    // The factory the DLL hands out: IClassFactory, refusing aggregation.
    void* factory = nullptr;
    ASSERT_EQ(
        simdriver::getClassObject(testDevices()[0].clsid, simdriver::kIID_IClassFactory, &factory),
        0);
    // A factory keeps the server loaded just as a device object does.
    EXPECT_EQ(simdriver::canUnloadNow(), simdriver::kS_FALSE);
    void* made = reinterpret_cast<void*>(1);
    // Slots follow the COM order: 0 to 2 are IUnknown, 3 is CreateInstance and 4 is LockServer.
    // The factory serves as the outer object merely because it is a non-null pointer, and made
    // starts as 1 to show that it gets cleared.
    EXPECT_EQ(callSlot(factory, 3, word(factory), word(&testDevices()[0].clsid), word(&made)),
              simdriver::kCLASS_E_NOAGGREGATION);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(callSlot(factory, 4, uintptr_t{1}), 0); // LockServer
    // Drops the last reference to the factory, so the lock alone is what keeps the server loaded
    // in the next check.
    EXPECT_EQ(callSlot(factory, 2), 0);
    EXPECT_EQ(simdriver::canUnloadNow(), simdriver::kS_FALSE);
    void* dummy = nullptr;
    EXPECT_EQ(
        simdriver::getClassObject(simtest::unknownClsid(), simdriver::kIID_IClassFactory, &dummy),
        simdriver::kCLASS_E_CLASSNOTAVAILABLE);
    // Unlocking needs a factory; the lock count is the server's, not the factory's.
    ASSERT_EQ(simdriver::getClassObject(testDevices()[0].clsid, simdriver::kIID_IUnknown, &factory),
              0);
    // The lock is undone through a second factory, then that factory is released. Both must be
    // gone before the server may unload again.
    EXPECT_EQ(callSlot(factory, 4, uintptr_t{0}), 0);
    EXPECT_EQ(callSlot(factory, 2), 0);
    EXPECT_EQ(simdriver::canUnloadNow(), simdriver::kS_OK);
}

TEST(SimSlots, WithoutConfigurationThereIsNoDevice) {
    simdriver::os::setEnvironment(simdriver::kConfigVariable, std::nullopt);
    void* obj = nullptr;
    EXPECT_EQ(simdriver::createInstance(testDevices()[0].clsid, &obj),
              simdriver::kREGDB_E_CLASSNOTREG);
    // With no devices configured there are no classes to register, so the rendered text is empty.
    EXPECT_EQ(simdriver::renderRegistry(), "");
}
#endif

} // namespace
