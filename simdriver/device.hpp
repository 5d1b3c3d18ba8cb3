#pragma once
// One driver object: a simulated device opened by a host. The COM face (the
// 24-slot function table) forwards every slot to the member of the same
// name; this class holds the device model behind it.
//
// Life of a run: init, createBuffers (buffers, inputs and capture file
// opened), start (callback thread), stop, disposeBuffers (thread joined,
// capture closed). Release at zero tears down whatever is still open.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio_types.hpp"
#include "call_log.hpp"
#include "config.hpp"
#include "device_settings.hpp"
#include "host_os.hpp"
#include "signal_source.hpp"
#include "wav.hpp"

namespace simdriver {

// Time information handed to bufferSwitchTimeInfo, in the layout hosts read:
// four reserved words, the time info block, then the time code block.
struct TimeInfoBlock {
    vh::asioTimeInfo info; // the part hosts read for the buffer's time
    double timeCodeSpeed;
    uint32_t timeCodeSamplesHi, timeCodeSamplesLo;
    uint32_t timeCodeFlags;
    char future[64];
};
static_assert(sizeof(vh::asioTimeInfo) == 64, "the time code block starts at byte 64");

// One entry of getClockSources' array.
struct ClockSourceInfo {
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    int32_t isCurrentSource;
    char name[32];
};

class Device;

// What the host holds: the first word is the function table.
struct ComFace {
    const uintptr_t* table;
    Device* device;
};

class Device {
  public:
    explicit Device(const DeviceConfig& config);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void* object() { return &face_; }
    static Device* of(void* self) { return static_cast<ComFace*>(self)->device; }
    int64_t id() const { return id_; }
    void logCreation();

    // --- the slots ------------------------------------------------------------
    int32_t queryInterface(const vh::guid* iid, void** out);
    uint32_t addRef();
    uint32_t release(); // deletes the object at zero
    int32_t init(uintptr_t sysHandle);
    void getDriverName(char* name);
    int32_t getDriverVersion();
    void getErrorMessage(char* text);
    int32_t start();
    int32_t stop();
    int32_t getChannels(int32_t* inputs, int32_t* outputs);
    int32_t getLatencies(int32_t* input, int32_t* output);
    int32_t getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity);
    int32_t canSampleRate(double rate);
    int32_t getSampleRate(double* rate);
    int32_t setSampleRate(double rate);
    int32_t getClockSources(ClockSourceInfo* clocks, int32_t* count);
    int32_t setClockSource(int32_t index);
    int32_t getSamplePosition(uint32_t* position, uint32_t* timeStamp);
    int32_t getChannelInfo(vh::asioChannelInfo* info);
    int32_t createBuffers(vh::asioBufferInfo* infos, int32_t count, int32_t frames,
                          vh::asioCallbacks* callbacks);
    int32_t disposeBuffers();
    int32_t controlPanel();
    int32_t future(int32_t selector, void* option);
    int32_t outputReady();

  private:
    struct Channel {
        bool input = true;
        int32_t index = 0;
        int32_t type = 18;
        bool null = false;
        std::unique_ptr<uint64_t[]> storage;
        unsigned char* half[2] = {nullptr, nullptr};
    };
    using Clock = std::chrono::steady_clock;

    void log(const LogLine& line) {
        if (log_) log_->write(line.str());
        // Callback lines are printed by deliver(), a few per run only.
        if (config_.printStdout && !onDriverThread()) os::printStdout(line.str());
    }
    bool failing(const char* call, int32_t& code) const;
    int32_t refuse(LogLine& line, int32_t code, std::string message);
    std::optional<int32_t> refusedOnEntry(LogLine& line, const char* call);
    bool offersRate(double rate) const;
    bool onDriverThread() const;

    void teardown();               // stop, join, dispose: for Release at zero
    void haltStreaming(bool wait); // the core of stop
    void joinThread();
    void freeBuffers();

    // --- the callback side --------------------------------------------------------
    void threadMain(Clock::time_point t0);
    int32_t deliver(bool late = false); // one buffer: inputs, messages, callback; returns the half
    void capture(int32_t half);         // the output half of the buffer just delivered
    Clock::time_point deadline(Clock::time_point t0, int64_t n) const;

    ComFace face_;
    std::shared_ptr<DeviceSettings> settings_; // kept across objects
    const DeviceConfig config_;                // with the kept settings applied
    const int64_t id_;
    std::shared_ptr<CallLog> log_;
    std::atomic<uint32_t> refs_{0};

    // Command-side state. Recursive: a host may call back into the driver from
    // a callback delivered inside start on its own thread.
    std::recursive_mutex control_;
    bool initialized_ = false;
    bool prepared_ = false;
    bool started_ = false;
    double rate_;
    std::mutex errorMutex_;
    std::string lastError_; // under errorMutex_

    // Buffers and what the callback side reads while the thread lives.
    std::vector<Channel> channels_;     // createBuffers order
    std::vector<int32_t> outputColumn_; // per channel: capture column, -1 for inputs
    int32_t frames_ = 0;
    vh::asioCallbacks* callbacks_ = nullptr;
    bool useTimeInfo_ = false;
    std::vector<std::unique_ptr<SignalSource>> sources_; // per created input channel
    std::vector<double> scratch_;
    std::vector<double> captureFrames_;
    WavWriter capture_;
    TimeInfoBlock timeInfo_{};

    // Streaming.
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;    // under wakeMutex_
    int64_t afterStopLeft_ = 0;     // under wakeMutex_
    bool threadDone_ = true;        // under wakeMutex_
    bool deleteFromThread_ = false; // under wakeMutex_: released inside a callback
    std::atomic<bool> outputReadySeen_{false};
    int64_t framesSinceFlush_ = 0; // callback side
    std::atomic<bool> streaming_{false};
    std::atomic<int64_t> delivered_{0};  // buffers since createBuffers
    int64_t dropped_ = 0;                // buffers skipped without a callback (callback thread)
    std::atomic<int64_t> sinceStart_{0}; // buffers since the last start
    std::atomic<int64_t> inCallback_{0}; // number of the callback running, 0 if none
    std::atomic<int64_t> samplePosition_{0};
    std::atomic<int64_t> systemTimeNs_{0};
};

} // namespace simdriver
