#pragma once
// The simulated devices as the configuration file describes them: one
// [device] section per device, plus raw [registry] sections that only show
// up in the registry listing. See README.md for every key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asio/asio_types.hpp"
#include "support/result.hpp"

namespace simdriver {

// Environment variable that names the configuration file. Only the driver
// reads it; hosts know nothing of it.
inline constexpr const char* kConfigVariable = "SIMDRIVER_CONFIG";

enum class Pacing { RealTime, Fast };
// Which buffer-switch callback the driver calls: asks the host (auto), or
// always the plain one, or always the time-info one.
enum class CallbackMode { Auto, BufferSwitch, TimeInfo };

struct ChannelRef {
    bool input = true;
    int32_t index = 0;
    bool operator==(const ChannelRef&) const = default;
};

// What one input channel carries.
struct SignalSpec {
    enum class Kind { Silence, Bursts, Tone, Wav };
    enum class Shape { Dc, Sine, Square };
    Kind kind = Kind::Silence;
    // bursts and tone
    double amplitude = 0.5;
    Shape shape = Shape::Sine;
    double frequency = 1000.0;
    std::vector<int64_t> at; // burst start frames
    int64_t length = 64;     // burst length in frames
    int64_t period = 0;      // bursts repeat every period frames when > 0
    // wav
    std::string path;
    bool loop = false;
    int32_t channel = 0;
};

// Not an asioMessage selector: the plan calls sampleRateDidChange.
inline constexpr int32_t kRateChangePlan = -1;

// A driver message sent to the host's asioMessage (or a rate change sent to
// sampleRateDidChange) before the callbacks numbered in `at` (counting
// from 1).
struct MessagePlan {
    int32_t selector = 0;
    std::vector<int64_t> at;
    std::optional<int32_t> value; // buffer-size change: the new size
};

struct DeviceConfig {
    std::string source; // the file and its text: what settings kept for it belong to
    std::string name;
    std::string description; // Description value in the registry
    vh::guid clsid;
    std::string clsidText; // as written in the file
    bool registered = true;
    int32_t version = 1;

    int32_t inputs = 2;
    int32_t outputs = 2;
    std::vector<int32_t> inputTypes;  // one per input
    std::vector<int32_t> outputTypes; // one per output
    double sampleRate = 48000.0;      // the device clock
    std::vector<double> rates;        // rates canSampleRate accepts
    int32_t bufferMin = 64;
    int32_t bufferMax = 2048;
    int32_t bufferPreferred = 256;
    int32_t bufferGranularity = -1;
    bool strictBufferSize = true;
    std::optional<int32_t> inputLatency;  // default: the buffer size
    std::optional<int32_t> outputLatency; // default: the buffer size

    Pacing pacing = Pacing::RealTime;
    int64_t maxBuffers = 0; // 0: no limit
    CallbackMode callbacks = CallbackMode::Auto;
    std::string logPath;
    bool logCallbacks = true;
    // Prints to the process's standard output from its calls and its
    // callback thread, as some third-party drivers do.
    bool printStdout = false;
    std::string capturePath;
    std::vector<SignalSpec> inputSignals; // one per input

    // --- fault injection ----------------------------------------------------
    std::optional<int32_t> createFailure; // HRESULT of the class factory
    bool initRefused = false;
    std::map<std::string, int32_t> failingCalls; // slot name -> ASIOError
    std::vector<ChannelRef> channelInfoFailures; // empty: every channel
    std::optional<double> reportedRate;          // what getSampleRate says
    int64_t index2Every = 0;
    int64_t skipEvery = 0; // a buffer dropped before every Nth callback
    std::vector<MessagePlan> messages;
    // After a buffer-size change with a value the device takes that size
    // only; after a rate change, the rate; after a latency change, these.
    std::optional<double> rateChangeValue;
    std::optional<std::pair<int32_t, int32_t>> latencyChangeValue;
    bool messagesOnce = false; // each planned message once per process
    std::vector<ChannelRef> nullBuffers;
    int32_t stopDelayMs = 0;
    int64_t callbacksAfterStop = 0;
    int64_t callbacksInStart = 0;
    bool callbacksInStartOnCaller = true;
};

struct RegistryValue {
    std::string name; // empty: the key's default value
    std::string type; // REG_SZ, REG_EXPAND_SZ, REG_DWORD, ...
    std::string data;
};

// A raw key below HKLM\SOFTWARE\ASIO, for discovery tests.
struct RegistryKey {
    std::string path; // relative, components separated by backslashes
    std::vector<RegistryValue> values;
};

struct Config {
    std::string path; // the file it came from
    std::vector<DeviceConfig> devices;
    std::vector<RegistryKey> extraKeys;

    const DeviceConfig* find(const vh::guid& clsid) const;
};

// Parses configuration text. Relative paths inside are taken relative to
// baseDir. Errors name the line: "line 7: unknown key 'inptus'".
vh::Result<Config> parseConfig(std::string_view text, const std::string& baseDir);

// Reads and parses a file; errors start with the path.
vh::Result<Config> loadConfigFile(const std::string& path);

// The file named by SIMDRIVER_CONFIG.
vh::Result<Config> loadConfig();

// Registry text form of a class id, upper case with braces.
std::string formatGuid(const vh::guid& id);
std::optional<vh::guid> parseGuid(std::string_view text);

// ASCII letters in lower case; other bytes as they are.
std::string lower(std::string_view s);

// Slot names that a fault key may make fail with an ASIOError.
bool isFailableCall(std::string_view name);

} // namespace simdriver
