#pragma once
// The engine object: it holds the components and strings them together for
// the three threads. The command thread calls its operations (START, STOP,
// TRIGGERS, PLAY...); the driver's callback thread runs processBuffer, found
// through the global pointer; the reporter's thread writes event lines. Each
// component owns its state and says which thread may touch what; see
// docs/architecture.md.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "asio/asio_types.hpp"
#include "engine/driver_session.hpp"
#include "engine/timeline.hpp"
#include "engine_version.hpp"
#include "playback/clip_cache.hpp"
#include "playback/mixer.hpp"
#include "reporting/reporter.hpp"
#include "support/result.hpp"
#include "triggers/trigger_bank.hpp"

namespace vh {

struct host {
    host();
    host(const host&) = delete;
    host& operator=(const host&) = delete;
    ~host();

    // --- components ---------------------------------------------------------------
    TriggerBank triggers;
    Mixer mixer;
    ClipCache clips; // command thread only
    Reporter reporter{triggers, mixer};
    BindingTable bindings; // triggers bound to clips
    DriverSession session; // written by the command thread while no cycle runs
    Timeline timeline;     // moved by the callback, read by anyone
    asioCallbacks callbacks;

    // --- atomic words -------------------------------------------------------
    std::atomic<bool> running{false};
    std::atomic<int64_t> callbacksCount{0};
    std::atomic<int64_t> errors{0}; // nothing increments it
    std::atomic<int64_t> xruns{0};
    std::atomic<int> cyclesInFlight{0}; // buffer cycles running right now

    // --- command thread -----------------------------------------------------------
    Status start(const StartRequest& request);
    void stop(); // the stop sequence; safe to repeat
    std::string state();
    // 0, or the position of the first entry with a refused setting (fields
    // 13 and 14); the table then stays as it was.
    int64_t setTriggers(std::string_view spec);
    Status preload(const std::string& path);
    // frame: the stream frame the voice starts at; 0 for the next buffer.
    Status play(const std::string& id, const std::string& path, double gain, int64_t frame = 0);
    // The CLOCK payload: the latest buffer's frame and wall time, the rate
    // and the buffer size.
    Result<std::string> clock() const;
    // TIMELINE: frames on edges and finished voices, from now on.
    void setTimeline(bool on);
    void stopVoice(const std::string& id);
    void setVoiceGain(const std::string& id, double gain);
    void stopAllVoices();
    int64_t voiceCount() const; // counts a PLAY at once
    Status bind(int64_t position, const std::string& id, const std::string& path, double gain,
                double curve, bool choke);
    Status unbind(int64_t position); // 0: every position

    // --- callback thread ----------------------------------------------------------
    // One buffer cycle; `time` is the driver's time information, if any.
    void processBuffer(uintptr_t index, const asioTimeInfo* time = nullptr) noexcept;
    void detect(uintptr_t index) noexcept;        // the detector pass
    void startBoundVoices() noexcept;             // bound positions that fired
    void processOutput(uintptr_t index) noexcept; // the output pass, then outputReady

  private:
    int64_t cycleFrame_ = 0; // callback: the first frame of the buffer in hand
};

// Creates the one engine object and stores it in the global pointer.
host* newHost();

// The global engine pointer: the driver callbacks carry no context, so they
// find the engine here. Null until newHost().
extern std::atomic<host*> globalHost;

// Driver callbacks (engine/driver_control.cpp). No exception leaves them.
void bufferSwitchCB(int32_t index, int32_t directProcess) noexcept;
void sampleRateDidChangeCB(double rate) noexcept;
int32_t asioMessageCB(int32_t selector, int32_t value, void* message, double* opt) noexcept;
void* bufferSwitchTimeInfoCB(void* timeInfo, int32_t index, int32_t directProcess) noexcept;

} // namespace vh
