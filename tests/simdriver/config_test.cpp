// The configuration file: what each key sets, the defaults, and errors that
// name the line instead of giving a device that behaves differently.
#include <gtest/gtest.h>

#include <cmath>

#include "config.hpp"

namespace {

using simdriver::Config;
using simdriver::DeviceConfig;
using simdriver::SignalSpec;

Config parse(const std::string& text, const std::string& base = "/cfg") {
    vh::Result<Config> r = simdriver::parseConfig(text, base);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : Config{};
}

const std::string kHeader =
    "[device]\nname = Dev\nclsid = {11111111-2222-3333-4444-555555555555}\n";

TEST(SimConfig, EveryDeviceKeyLandsInItsField) {
    Config c = parse(R"(# a comment
; another
[Device]
name = Studio Sim
clsid = 11111111-2222-3333-4444-55555555AAAA
description = Studio  Sim card
registered = no
version = 7
inputs = 3
outputs = 1
input_types = 17 19 -5
output_types = 2
sample_rate = 44100
rates = 44100, 48000
buffer_min = 16
buffer_max = 1024
buffer_preferred = 128
buffer_granularity = 16
strict_buffer_size = off
input_latency = 100
output_latency = 200
pacing = fast
max_buffers = 50
callbacks = timeinfo
log = logs/calls.log
log_callbacks = no
capture = /abs/out.wav
)");
    ASSERT_EQ(c.devices.size(), 1u);
    const DeviceConfig& d = c.devices[0];
    EXPECT_EQ(d.name, "Studio Sim");
    EXPECT_EQ(d.clsid.Data1, 0x11111111u);
    EXPECT_EQ(d.clsid.Data4[7], 0xAA);
    EXPECT_EQ(d.clsidText, "11111111-2222-3333-4444-55555555AAAA");
    EXPECT_EQ(d.description, "Studio  Sim card");
    EXPECT_FALSE(d.registered);
    EXPECT_EQ(d.version, 7);
    EXPECT_EQ(d.inputTypes, (std::vector<int32_t>{17, 19, -5}));
    EXPECT_EQ(d.outputTypes, (std::vector<int32_t>{2}));
    EXPECT_EQ(d.sampleRate, 44100.0);
    EXPECT_EQ(d.rates, (std::vector<double>{44100.0, 48000.0}));
    EXPECT_EQ(d.bufferMin, 16);
    EXPECT_EQ(d.bufferMax, 1024);
    EXPECT_EQ(d.bufferPreferred, 128);
    EXPECT_EQ(d.bufferGranularity, 16);
    EXPECT_FALSE(d.strictBufferSize);
    EXPECT_EQ(d.inputLatency, 100);
    EXPECT_EQ(d.outputLatency, 200);
    EXPECT_EQ(d.pacing, simdriver::Pacing::Fast);
    EXPECT_EQ(d.maxBuffers, 50);
    EXPECT_EQ(d.callbacks, simdriver::CallbackMode::TimeInfo);
    EXPECT_EQ(d.logPath, "/cfg/logs/calls.log"); // relative to the file's folder
    EXPECT_FALSE(d.logCallbacks);
    EXPECT_EQ(d.capturePath, "/abs/out.wav");
}

TEST(SimConfig, AMinimalDeviceGetsWorkingDefaults) {
    Config c = parse(kHeader);
    ASSERT_EQ(c.devices.size(), 1u);
    const DeviceConfig& d = c.devices[0];
    EXPECT_EQ(d.description, "Dev");
    EXPECT_TRUE(d.registered);
    EXPECT_EQ(d.inputs, 2);
    EXPECT_EQ(d.outputs, 2);
    EXPECT_EQ(d.inputTypes, (std::vector<int32_t>{18, 18}));
    EXPECT_EQ(d.outputTypes, (std::vector<int32_t>{18, 18}));
    EXPECT_EQ(d.rates, (std::vector<double>{48000.0}));
    ASSERT_EQ(d.inputSignals.size(), 2u);
    EXPECT_EQ(d.inputSignals[1].kind, SignalSpec::Kind::Silence);
    EXPECT_EQ(d.pacing, simdriver::Pacing::RealTime);
    EXPECT_EQ(d.callbacks, simdriver::CallbackMode::Auto);
    EXPECT_TRUE(d.failingCalls.empty());
}

TEST(SimConfig, TheLastSampleTypeCoversTheRemainingChannels) {
    Config c = parse(kHeader + "inputs = 4\ninput_types = 17 19\noutputs = 0\n");
    EXPECT_EQ(c.devices[0].inputTypes, (std::vector<int32_t>{17, 19, 19, 19}));
    EXPECT_TRUE(c.devices[0].outputTypes.empty());
}

TEST(SimConfig, InputSignals) {
    Config c = parse(kHeader + R"(inputs = 4
input.0 = bursts at=100,250 length=10 amplitude=-0.25 shape=dc period=1000
input.1 = wav "sub dir/kick.wav" loop channel=1
input.2 = tone freq=440 amplitude=0.5
input.3 = wav /abs/once.wav once
)");
    const auto& s = c.devices[0].inputSignals;
    EXPECT_EQ(s[0].kind, SignalSpec::Kind::Bursts);
    EXPECT_EQ(s[0].at, (std::vector<int64_t>{100, 250}));
    EXPECT_EQ(s[0].length, 10);
    EXPECT_EQ(s[0].period, 1000);
    EXPECT_EQ(s[0].amplitude, -0.25);
    EXPECT_EQ(s[0].shape, SignalSpec::Shape::Dc);
    EXPECT_EQ(s[1].kind, SignalSpec::Kind::Wav);
    EXPECT_EQ(s[1].path, "/cfg/sub dir/kick.wav");
    EXPECT_TRUE(s[1].loop);
    EXPECT_EQ(s[1].channel, 1);
    EXPECT_EQ(s[2].kind, SignalSpec::Kind::Tone);
    EXPECT_EQ(s[2].frequency, 440.0);
    EXPECT_EQ(s[3].path, "/abs/once.wav");
    EXPECT_FALSE(s[3].loop);
}

TEST(SimConfig, FaultKeys) {
    Config c = parse(kHeader + R"(fault.create = 0x80004005
fault.init = yes
fault.getChannels = -1000
fault.createBuffers = 0xFFFFFC18
fault.getChannelInfo.channels = in1 out0
fault.sample_rate = nan
fault.index2_every = 3
fault.reset_at = 2 5
fault.buffer_size_change_at = 4
fault.buffer_size_change_value = 512
fault.overload_at = 1
fault.rate_change_at = 6
fault.rate_change_value = 44100
fault.latency_change_value = 100 200
fault.messages_once = yes
fault.null_buffers = out1
fault.stop_delay_ms = 30
fault.callbacks_after_stop = 4
fault.callbacks_in_start = 2
fault.callbacks_in_start_thread = driver
)");
    const DeviceConfig& d = c.devices[0];
    EXPECT_EQ(d.createFailure, static_cast<int32_t>(0x80004005u));
    EXPECT_TRUE(d.initRefused);
    EXPECT_EQ(d.failingCalls.at("getChannels"), -1000);
    EXPECT_EQ(d.failingCalls.at("createBuffers"), -1000); // the same 32 bits
    // Chosen channels without a code fail as an absent channel.
    EXPECT_EQ(d.failingCalls.at("getChannelInfo"), vh::ASE_NotPresent);
    EXPECT_EQ(d.channelInfoFailures, (std::vector<simdriver::ChannelRef>{{true, 1}, {false, 0}}));
    ASSERT_TRUE(d.reportedRate.has_value());
    EXPECT_TRUE(std::isnan(*d.reportedRate));
    EXPECT_EQ(d.index2Every, 3);
    ASSERT_EQ(d.messages.size(), 4u);
    EXPECT_EQ(d.messages[0].selector, vh::kAsioResetRequest);
    EXPECT_EQ(d.messages[0].at, (std::vector<int64_t>{2, 5}));
    EXPECT_EQ(d.messages[1].selector, vh::kAsioBufferSizeChange);
    EXPECT_EQ(d.messages[1].value, 512); // given after the message key
    EXPECT_EQ(d.messages[2].selector, vh::kAsioOverload);
    EXPECT_EQ(d.messages[3].selector, simdriver::kRateChangePlan);
    EXPECT_EQ(d.messages[3].at, (std::vector<int64_t>{6}));
    EXPECT_EQ(d.rateChangeValue, 44100.0);
    EXPECT_EQ(d.latencyChangeValue, std::make_pair(100, 200));
    EXPECT_TRUE(d.messagesOnce);
    EXPECT_EQ(d.nullBuffers, (std::vector<simdriver::ChannelRef>{{false, 1}}));
    EXPECT_EQ(d.stopDelayMs, 30);
    EXPECT_EQ(d.callbacksAfterStop, 4);
    EXPECT_EQ(d.callbacksInStart, 2);
    EXPECT_FALSE(d.callbacksInStartOnCaller);
}

// The announced size belongs to the device that names it.
TEST(SimConfig, BufferSizeChangeValueStaysWithItsDevice) {
    Config c = parse(kHeader + "fault.buffer_size_change_value = 512\n"
                               "fault.buffer_size_change_at = 2\n"
                               "[device]\nname = Other\n"
                               "clsid = {22222222-2222-3333-4444-555555555555}\n"
                               "fault.buffer_size_change_at = 4\n");
    ASSERT_EQ(c.devices.size(), 2u);
    ASSERT_EQ(c.devices[0].messages.size(), 1u);
    EXPECT_EQ(c.devices[0].messages[0].value, 512);
    ASSERT_EQ(c.devices[1].messages.size(), 1u);
    EXPECT_EQ(c.devices[1].messages[0].value, std::nullopt);
}

TEST(SimConfig, RawRegistryKeys) {
    Config c = parse(R"([registry]
key = \Odd\Nested\
value.CLSID = reg_sz {not a guid}
default = REG_EXPAND_SZ %SystemRoot%
value.Flags = REG_DWORD 0x10
value.Blob = REG_BINARY 0a1B
[registry]
key = Bare
)");
    ASSERT_EQ(c.extraKeys.size(), 2u);
    EXPECT_EQ(c.extraKeys[0].path, "Odd\\Nested");
    ASSERT_EQ(c.extraKeys[0].values.size(), 4u);
    EXPECT_EQ(c.extraKeys[0].values[0].type, "REG_SZ");
    EXPECT_EQ(c.extraKeys[0].values[0].data, "{not a guid}");
    EXPECT_EQ(c.extraKeys[0].values[1].name, "");
    EXPECT_TRUE(c.extraKeys[1].values.empty());
}

struct BadCase {
    const char* text;
    const char* error;
};

class SimConfigErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(SimConfigErrors, NameTheLine) {
    vh::Result<Config> r = simdriver::parseConfig(GetParam().text, "/cfg");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), GetParam().error);
}

const std::string kDev = "[device]\nname = D\nclsid = {11111111-2222-3333-4444-555555555555}\n";
const std::string kTwice =
    kDev + "[device]\nname = E\nclsid = 11111111-2222-3333-4444-555555555555\n";
const std::string kTypo = kDev + "inptus = 2\n";
const std::string kMissing = kDev + "inputs = 2\ninput.2 = silence\n";
const std::string kNull = kDev + "outputs = 1\nfault.null_buffers = out1\n";
const std::string kTypes = kDev + "inputs = 1\ninput_types = 18 18\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SimConfigErrors,
    ::testing::Values(
        BadCase{"name = X\n", "line 1: key 'name' outside a [device] or [registry] section"},
        BadCase{kTypo.c_str(), "line 4: unknown key 'inptus'"},
        BadCase{"[device]\nname = D\n", "line 1: device 'D' has no 'clsid'"},
        BadCase{"[device]\nclsid = {11111111-2222-3333-4444-555555555555}\n",
                "line 1: [device] section without 'name'"},
        BadCase{"[device]\nclsid = {1111-2222}\n", "line 2: clsid: not a class id: '{1111-2222}'"},
        BadCase{kTwice.c_str(),
                "devices 'D' and 'E' share the class id 11111111-2222-3333-4444-555555555555"},
        BadCase{"[device]\ninputs = -1\n", "line 2: inputs: expected 0 to 1024"},
        BadCase{"[device]\nsample_rate = nan\n",
                "line 2: sample_rate: expected a rate between 1 and 10000000 Hz"},
        BadCase{"[device]\nname = a\nname = b\n", "line 3: key 'name' given twice"},
        BadCase{kMissing.c_str(), "line 1: device 'D': input.2 names a channel it lacks"},
        BadCase{kNull.c_str(), "line 1: device 'D': fault.null_buffers names a missing channel"},
        BadCase{kTypes.c_str(), "line 1: device 'D': more input types than channels"},
        BadCase{"[device]\nfault.create = 0\n",
                "line 2: fault.create: a refusal is a negative HRESULT, like 0x80004005"},
        BadCase{"[device]\nfault.start = 0\n",
                "line 2: fault.start: 0 is success; give an error code like -1000"},
        BadCase{"[device]\ninput.0 = noise\n", "line 2: input.0: unknown signal 'noise'"},
        BadCase{"[device]\ninput.0 = bursts at=1 colour=red\n",
                "line 2: input.0: cannot use 'colour=red' here"},
        BadCase{"[device]\ninput.0 = wav \"open quote\n", "line 2: input.0: unterminated quote"},
        BadCase{"[device]\npacing = slow\n", "line 2: pacing: expected realtime or fast"},
        BadCase{"[device]\nfault.null_buffers = left\n",
                "line 2: fault.null_buffers: expected channels like in0 or out1, got 'left'"},
        BadCase{"[device]\nfault.latency_change_value = 100\n",
                "line 2: fault.latency_change_value: expected the input and output latencies"},
        BadCase{"[device]\nfault.rate_change_value = 0\n",
                "line 2: fault.rate_change_value: expected a rate from 1 to 10000000"},
        BadCase{"[gadget]\n", "line 1: unknown section [gadget]"},
        BadCase{"[device\n", "line 1: a section line ends with ']'"},
        BadCase{"[device]\njust words\n", "line 2: expected 'key = value'"},
        BadCase{"[registry]\nvalue.X = REG_SZ y\n", "line 1: [registry] section without 'key'"},
        BadCase{"[registry]\nkey = K\nvalue.X = REG_QWORD 1\n",
                "line 3: value.X: type must be REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_BINARY"},
        BadCase{"[registry]\nkey = K\nvalue.X = REG_DWORD -1\n",
                "line 3: value.X: REG_DWORD data must be 0 to 0xffffffff"},
        BadCase{"[registry]\nkey = K\nvalue.X = REG_BINARY abc\n",
                "line 3: value.X: REG_BINARY data is an even number of hex digits"}));

TEST(SimConfig, GuidTextRoundTrips) {
    auto id = simdriver::parseGuid("{5d1f3a10-6c2b-4e8f-9a01-0000000000c3}");
    ASSERT_TRUE(id);
    EXPECT_EQ(simdriver::formatGuid(*id), "{5D1F3A10-6C2B-4E8F-9A01-0000000000C3}");
    EXPECT_FALSE(simdriver::parseGuid("{5d1f3a10-6c2b-4e8f-9a01-0000000000c}"));
    EXPECT_FALSE(simdriver::parseGuid("5d1f3a10x6c2b-4e8f-9a01-0000000000c3"));
    EXPECT_FALSE(simdriver::parseGuid("{5d1f3a10-6c2b-4e8f-9a01-0000000000cg}"));
}

TEST(SimConfig, LoadingAFileThatIsNotThereNamesIt) {
    vh::Result<Config> r = simdriver::loadConfigFile("/nonexistent/sim.conf");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("open /nonexistent/sim.conf: ", 0), 0u) << r.error();
}

} // namespace
