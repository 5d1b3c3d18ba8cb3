#pragma once
// Shared pieces of the simulated-driver tests: the registered test devices,
// per-test configuration files, the call log, and a small ASIO host whose
// callbacks record what the driver delivers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio_types.hpp"
#include "asio/driver_object.hpp"
#include "support/result.hpp"

namespace simtest {

// The devices of tests/simdriver/registered_devices.conf. Under Wine they are
// in the registry; natively any configured device can be created, and the
// tests use the same ones so that one source serves both builds.
struct TestDevice {
    std::string name;
    vh::guid clsid;
    std::string clsidText;
};
const std::vector<TestDevice>& testDevices();
std::string registeredConfigPath();

// A class id no configuration and no registry knows.
vh::guid unknownClsid();

// The per-run folder for test files (Unix path even under Wine: the driver
// converts the paths of its configuration).
std::string dataDir();
std::string dataPath(const std::string& name);
void removeFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// "[device]\nname = ...\nclsid = ...\n" for test device i.
std::string deviceHeader(size_t i);

// Writes a configuration for the current test and points SIMDRIVER_CONFIG
// at it until destruction. ${LOG}, ${CAPTURE} and ${DIR} in the text become
// the test's own files (removed first) and the data folder.
class ConfigScope {
  public:
    explicit ConfigScope(const std::string& text);
    ~ConfigScope();
    ConfigScope(const ConfigScope&) = delete;
    ConfigScope& operator=(const ConfigScope&) = delete;
    const std::string& path() const { return path_; }
    // What ${LOG} and ${CAPTURE} stand for in the text.
    std::string logPath() const { return base_ + ".log"; }
    std::string capturePath() const { return base_ + ".wav"; }

  private:
    std::string base_;
    std::string path_;
    std::optional<std::string> previous_;
};

// The call log, one entry per line.
struct LogEntry {
    int64_t object = -1;
    std::string call;
    std::string rest;                              // after the call name
    std::string result;                            // after "-> ", empty without one
    std::string arg(const std::string& key) const; // value of key=value, quotes removed
};
std::vector<LogEntry> readLog(const std::string& path);
int countCalls(const std::vector<LogEntry>& log, int64_t object, const std::string& call);
// Objects with a "created" line, in order.
std::vector<int64_t> createdObjects(const std::vector<LogEntry>& log);

// A host for one driver object, with callbacks on its recorder. Only one
// recorder is live at a time: ASIO callbacks carry no context.
class Recorder {
  public:
    using Clock = std::chrono::steady_clock;
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    vh::asioCallbacks callbacks{};
    bool answerTimeInfo = true;  // what asioMessage says to kAsioSupportsTimeInfo
    bool callOutputReady = true; // outputReady at the end of every switch
    std::function<double(int32_t output, int64_t frame)> outputValue; // what to write
    std::function<void(int32_t index)> inCallback;                    // runs inside each switch

    // The buffers the callbacks read and write (set by the test after
    // createBuffers): entries in createBuffers order, their types, frames.
    void attach(vh::DriverObject* driver, const std::vector<vh::asioBufferInfo>* buffers,
                const std::vector<int32_t>* types, int32_t frames);

    // Waits until n switches arrived, or the timeout passed.
    bool waitFor(int64_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // What the callbacks recorded. Read after the driver's thread has ended,
    // or under the recorder's lock.
    std::mutex mutex;
    int64_t switches = 0;
    int64_t timeInfoSwitches = 0;
    std::vector<int32_t> indices;
    std::vector<Clock::time_point> arrivals;
    std::vector<std::thread::id> threads;
    struct Message {
        int32_t selector;
        int32_t value;
        int64_t afterSwitches; // switches that had arrived before it
        std::thread::id thread;
    };
    std::vector<Message> messages;           // what the driver announced (not its questions)
    std::vector<double> rateChanges;         // sampleRateDidChange calls
    std::vector<std::vector<double>> inputs; // per input entry: every sample read
    std::vector<int64_t> timeInfoPositions;  // sample position from the time info
    int64_t outputFrame = 0;

  private:
    static void bufferSwitch(int32_t index, int32_t direct);
    static void* bufferSwitchTimeInfo(void* info, int32_t index, int32_t direct);
    static int32_t asioMessage(int32_t selector, int32_t value, void* message, double* opt);
    static void sampleRateDidChange(double rate);
    void onSwitch(int32_t index, bool timeInfo, const void* info);

    void* driver_ = nullptr;
    const std::vector<vh::asioBufferInfo>* buffers_ = nullptr;
    const std::vector<int32_t>* types_ = nullptr;
    int32_t frames_ = 0;
};

// A driver opened the way a host does it: created, initialised, and (on
// prepare) given buffers for the first channels with the recorder's
// callbacks, the sample types read back through getChannelInfo.
struct Session {
    vh::DriverObject driver;
    std::vector<vh::asioBufferInfo> buffers;
    std::vector<int32_t> types;
    int32_t frames = 0;

    // Creation through the engine's own interface: CoCreateInstance under
    // Wine, the linked driver natively.
    vh::Status open(const vh::guid& clsid);
    int32_t prepare(Recorder& recorder, int32_t inputs, int32_t outputs, int32_t bufferFrames);
    void close(); // stop, disposeBuffers, Release
};

// Calls slot n of a driver object as a host with the typed interface does:
// the object first, then each argument as a machine word or a double.
template <typename... Args> int32_t callSlot(void* object, int n, Args... args) {
    using Fn = intptr_t (*)(void*, Args...);
    auto table = *reinterpret_cast<const uintptr_t* const*>(object);
    return static_cast<int32_t>(reinterpret_cast<Fn>(table[n])(object, args...));
}
inline uintptr_t word(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// The value an integer format of n bits holds after the engine wrote x:
// round(clamp(x) * (2^(n-1) - 1)) / 2^(n-1).
double engineWritten(double x, int32_t type);

} // namespace simtest
