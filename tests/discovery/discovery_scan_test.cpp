// CAPS, LIST and the probe over registrations as a machine holds them: the
// real reg.exe and COM under Wine, the simulated driver's rendering of the
// same configuration natively.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "asio/driver_object.hpp"
#include "discovery/probe.hpp"
#include "discovery/registry_scan.hpp"
#include "platform/platform.hpp"
#include "registry_scene.hpp"

#ifndef _WIN32
#include "com_server.hpp"
#endif

namespace vh {
namespace {

using vhtest::RegistryScene;

// Splits a device list into its records.
std::vector<std::string> records(const std::string& list) {
    std::vector<std::string> out;
    // Without this an empty list would come back as one empty record.
    if (list.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t bar = list.find('|', start);
        // For the last record bar is npos; the length is then far too large and substr cuts it at
        // the end of the text. "a|b" gives "a" from 0 to 1, then "b" from 2 on.
        out.push_back(list.substr(start, bar - start));
        if (bar == std::string::npos) return out;
        start = bar + 1;
    }
}

// Counts the log lines that report one given call. The blank put before the name keeps it from
// matching inside a longer word.
size_t countLines(const std::string& log, const std::string& call) {
    size_t n = 0, at = 0;
    const std::string needle = " " + call;
    while ((at = log.find(needle, at)) != std::string::npos) {
        // "#<object> <call>": the call name follows the object number.
        size_t lineStart = log.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        size_t end = at + needle.size();
        // The match counts only if it starts at the first blank of a line that begins with '#', so
        // the same word among a call's arguments is passed over. In "#3 stop" that blank is at
        // index 2. The check on the character after it keeps "start" from matching a longer name
        // that begins the same way, and '\r' is accepted because the log is read as raw bytes.
        if (log[lineStart] == '#' && log.find(' ', lineStart) == at &&
            (end == log.size() || log[end] == ' ' || log[end] == '\n' || log[end] == '\r')) {
            ++n;
        }
        at = end;
    }
    return n;
}

// Every probe released what it created, once.
void expectReleasedOnce(const std::string& log) {
    size_t created = countLines(log, "created");
    // An empty log would satisfy every comparison below with zero equal to zero, so at least one
    // object must have been made.
    EXPECT_GT(created, 0u);
    EXPECT_EQ(countLines(log, "Release"), created) << log;
    EXPECT_EQ(countLines(log, "destroyed"), created) << log;
    EXPECT_EQ(log.find("unbalanced"), std::string::npos) << log;
    // A probe only asks questions; none of these calls, which would set up or run the audio
    // stream, may appear in its log.
    for (const char* never : {"createBuffers", "start", "stop", "disposeBuffers"}) {
        EXPECT_EQ(countLines(log, never), 0u) << never;
    }
#ifndef _WIN32
    EXPECT_EQ(simdriver::liveObjects(), 0);
#endif
}

const std::string kAlpha = "{D15C0001-AAAA-4BBB-8CCC-00000000000A}";
// This and the next constant are one class id in two letter cases, for the test of duplicate
// registrations.
const std::string kBetaLower = "{d15c0002-aaaa-4bbb-8ccc-00000000000b}";
const std::string kBetaUpper = "{D15C0002-AAAA-4BBB-8CCC-00000000000B}";
const std::string kGammaBare = "D15C0003-AAAA-4BBB-8CCC-00000000000C";
const std::string kNested = "{D15C0004-AAAA-4BBB-8CCC-00000000000D}";
const std::string kEpsilon = "{D15C0005-AAAA-4BBB-8CCC-00000000000E}";

TEST(Discovery, OddRegistrationsGiveTheExpectedList) {
    RegistryScene scene;
    // Five devices plus "Braceless Alpha" make the six records; the other keys are a duplicate,
    // unusable ids or no id at all. The last entry writes to the key the Epsilon device already
    // made, so it changes only the type of that CLSID and the description "Eps" stays.
    scene
        .device("Alpha", kAlpha, "Studio  Card   One",
                "inputs = 8\noutputs = 4\nsample_rate = 44100\nbuffer_min = 32\n"
                "buffer_max = 1024\nbuffer_preferred = 128\nbuffer_granularity = 32")
        .device("Alpha\\Nested", kNested, "")
        .device("Beta", kBetaLower, "")
        .device("Gamma", kGammaBare, "Kit, A | B", "inputs = 1\noutputs = 1")
        .device("Epsilon", kEpsilon, "Eps")
        // The same class once more in upper case: the key printed first stays.
        .key("Beta Upper", {{"CLSID", "REG_SZ", kBetaUpper}})
        // Without braces it is another text, so another record of the same class.
        .key("Braceless Alpha", {{"CLSID", "REG_SZ", kAlpha.substr(1, 36)}})
        .key("Bad Guid", {{"CLSID", "REG_SZ", "{D15C0006-AAAA-4BBB-8CCC-0000000000}"},
                          {"Description", "REG_SZ", "Broken"}})
        .key("Dword", {{"CLSID", "REG_DWORD", "7"}})
        .key("Binary", {{"CLSID", "REG_BINARY", "D15C0001"}})
        .key("No Clsid", {{"Description", "REG_SZ", "Lonely"}})
        .key("Epsilon", {{"CLSID", "REG_EXPAND_SZ", kEpsilon}});
    scene.apply();

    std::vector<driverDesc> scanned = regDrivers();
    ASSERT_EQ(scanned.size(), 6u);
    EXPECT_EQ(scanned[0].CLSID, parseGUID(kAlpha).value());
    // Beta was registered in lower case, yet the upper case text must parse to an equal id.
    EXPECT_EQ(scanned[2].CLSID, parseGUID(kBetaUpper).value());

    EXPECT_EQ(caps(), "version=2.2.4;nativeAsio=1;portaudio=0;platform=win32;arch=x64;protocol=2;"
                      "asioDrivers=6");

    // Records follow the key names, not the order of the calls above: Epsilon comes before Gamma,
    // which was added first. "Braceless Alpha" shows Alpha's channels and rate because both ids
    // lead to the same class, and blanks in "Studio  Card   One" are folded to one each. Devices
    // without settings show the simulated driver's defaults.
    const std::vector<std::string> expected = {
        "0,Studio%20Card%20One,8,4,44100,ASIO,32,1024,128,32",
        "1,Nested,2,2,48000,ASIO,64,2048,256,-1",
        "2,Beta,2,2,48000,ASIO,64,2048,256,-1",
        "3,Braceless%20Alpha,8,4,44100,ASIO,32,1024,128,32",
        "4,Eps,2,2,48000,ASIO,64,2048,256,-1",
        "5,Kit%2C%20A%20%7C%20B,1,1,48000,ASIO,64,2048,256,-1",
    };
    EXPECT_EQ(records(listDrivers()), expected);
    expectReleasedOnce(scene.callLog());
}

TEST(Discovery, ProbeFailuresListZerosAnd48000) {
    RegistryScene scene;
    // Every key starts with its own letter, so the records come in this order and the indexes used
    // below are fixed.
    scene
        .device("A Create", "{D15C0101-AAAA-4BBB-8CCC-000000000001}", "Create Fails",
                "fault.create = 0x80004005")
        .device("B Init", "{D15C0102-AAAA-4BBB-8CCC-000000000002}", "Init Refused",
                "fault.init = yes")
        .device("C Buffers", "{D15C0103-AAAA-4BBB-8CCC-000000000003}", "No Buffer Size",
                "fault.getBufferSize = -1000\nsample_rate = 96000")
        .device("D Channels", "{D15C0104-AAAA-4BBB-8CCC-000000000004}", "No Channels",
                "fault.getChannels = -1000")
        .device("E Rate", "{D15C0105-AAAA-4BBB-8CCC-000000000005}", "No Rate",
                "fault.getSampleRate = -1000\nsample_rate = 96000")
        .device("F Half", "{D15C0106-AAAA-4BBB-8CCC-000000000006}", "Half Rate",
                "fault.sample_rate = 44099.5")
        .device("G Tiny", "{D15C0107-AAAA-4BBB-8CCC-000000000007}", "Tiny Rate",
                "fault.sample_rate = 0.4")
        // Registered for ASIO, but no such class for COM.
        .key("H Ghost", {{"CLSID", "REG_SZ", "{D15C0108-AAAA-4BBB-8CCC-000000000008}"}});
    scene.apply();

    // This reads the descriptions before they are formatted, since the printed list shows neither
    // the error text nor the raw rate.
    std::vector<driverDesc> probed = enumerate(true);
    ASSERT_EQ(probed.size(), 8u);
    EXPECT_EQ(probed[0].ProbeError, "CoCreate 0x80004005");
    EXPECT_EQ(probed[1].ProbeError, "init failed");
    EXPECT_EQ(probed[7].ProbeError, "CoCreate 0x80040154");
    // Only a failed creation or init sets ProbeError. When a later query fails, the error stays
    // empty and just the fields of that query are left unfilled.
    for (size_t i = 2; i < 7; ++i) EXPECT_EQ(probed[i].ProbeError, "") << i;
    // The description keeps the rate as the driver gave it; rounding to 44100 and the fallback to
    // 48000 happen when the record is printed.
    EXPECT_EQ(probed[5].SampleRate, 44099.5);
    EXPECT_EQ(probed[6].SampleRate, 0.4);

    // One failed query does not end the probe: record 2 has no buffer sizes but still shows its
    // channels and 96000, and record 3 has no channels but its buffer sizes. Record 4 prints 48000
    // although 96000 is configured, because the rate could not be read.
    const std::vector<std::string> expected = {
        "0,Create%20Fails,0,0,48000,ASIO,0,0,0,0",
        "1,Init%20Refused,0,0,48000,ASIO,0,0,0,0",
        "2,No%20Buffer%20Size,2,2,96000,ASIO,0,0,0,0",
        "3,No%20Channels,0,0,48000,ASIO,64,2048,256,-1",
        "4,No%20Rate,2,2,48000,ASIO,64,2048,256,-1",
        "5,Half%20Rate,2,2,44100,ASIO,64,2048,256,-1",
        "6,Tiny%20Rate,2,2,48000,ASIO,64,2048,256,-1",
        "7,H%20Ghost,0,0,48000,ASIO,0,0,0,0",
    };
    EXPECT_EQ(records(listDrivers()), expected);
    // Objects whose init or queries failed have to be released as well.
    expectReleasedOnce(scene.callLog());
}

TEST(Discovery, NoAsioKeyMeansNoDrivers) {
    RegistryScene scene;
    // Nothing was added to the scene, so this leaves a machine without any ASIO registration.
    scene.apply();
    EXPECT_TRUE(regDrivers().empty());
    EXPECT_EQ(caps(), "version=2.2.4;nativeAsio=1;portaudio=0;platform=win32;arch=x64;protocol=2;"
                      "asioDrivers=0");
    EXPECT_EQ(listDrivers(), "");
}

// Callbacks of the driver that keeps running while LIST probes it again.
std::atomic<int64_t> runnerSwitches{0};
void runnerSwitch(int32_t, int32_t) {
    runnerSwitches.fetch_add(1);
}
void runnerRate(double) {}
// Claims support for the engine version selector alone and answers it with 2; every other question
// gets 0.
int32_t runnerMessage(int32_t selector, int32_t value, void*, double*) {
    if (selector == kAsioSelectorSupported) return value == kAsioEngineVersion ? 1 : 0;
    if (selector == kAsioEngineVersion) return 2;
    return 0;
}
// Counts like runnerSwitch, so the test does not depend on which of the two callbacks the driver
// chooses.
void* runnerTimeInfo(void* info, int32_t, int32_t) {
    runnerSwitches.fetch_add(1);
    return info;
}

// Polls until the counter has passed count, or gives up after ten seconds. The comparison is
// strict, so passing the current value waits for at least one new callback.
bool waitForSwitchesAbove(int64_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runnerSwitches.load() <= count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(Discovery, ListLeavesARunningDriverRunning) {
    const std::string clsid = "{D15C0201-AAAA-4BBB-8CCC-000000000001}";
    RegistryScene scene;
    scene.device("Runner", clsid, "Runner", "buffer_preferred = 64\nbuffer_min = 64")
        .device("Other", "{D15C0202-AAAA-4BBB-8CCC-000000000002}", "Other");
    scene.apply();

    Result<DriverObject> created = DriverObject::create(parseGUID(clsid).value());
    ASSERT_TRUE(created.ok()) << created.error();
    DriverObject running = std::move(created.value());
    ASSERT_TRUE(running.init(platform::consoleWindow()));
    asioBufferInfo buffers[2];
    buffers[0].IsInput = 1;
    buffers[1].IsInput = 0;
    // Static, so the table outlives any call the driver may still make through it.
    static asioCallbacks callbacks{runnerSwitch, runnerRate, runnerMessage, runnerTimeInfo};
    ASSERT_EQ(running.createBuffers(buffers, 2, 64, &callbacks), 0);
    // Cleared before start, so the wait below can only be satisfied by callbacks of this run.
    runnerSwitches = 0;
    ASSERT_EQ(running.start(), 0);
    ASSERT_TRUE(waitForSwitchesAbove(0));

    std::vector<std::string> list = records(listDrivers());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "0,Other,2,2,48000,ASIO,64,2048,256,-1");
    EXPECT_EQ(list[1], "1,Runner,2,2,48000,ASIO,64,2048,64,-1");

    // Still called back after LIST: the probe's own object came and went.
    ASSERT_TRUE(waitForSwitchesAbove(runnerSwitches.load()));
    // The running object has to be stopped and gone before the log is read, or its "destroyed"
    // line would be missing from the counts.
    EXPECT_EQ(running.stop(), 0);
    EXPECT_EQ(running.disposeBuffers(), 0);
    running.reset();

    std::string log = scene.callLog();
    // Three objects: the one running here and one probe each for "Other" and "Runner".
    EXPECT_EQ(countLines(log, "created"), 3u);
    EXPECT_EQ(countLines(log, "destroyed"), 3u);
    EXPECT_EQ(countLines(log, "stop"), 1u); // the running object's own, at the end
}

} // namespace
} // namespace vh
