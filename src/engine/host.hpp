#pragma once
// The engine object: the composition of the components, driven by the
// command thread through its operations (START, STOP, TRIGGERS, PLAY,
// BIND...). The driver's callback thread runs the buffer cycle, found
// through the global pointer; the reporter's thread writes event lines. Each
// component owns its state and says which thread may touch what; see
// docs/architecture.md.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "asio/asio_types.hpp"
#include "engine/buffer_cycle.hpp"
#include "engine/driver_session.hpp"
#include "engine/timeline.hpp"
#include "playback/clip_cache.hpp"
#include "playback/mixer.hpp"
#include "recording/recorder.hpp"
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
    Recorder recorder; // RECORD's takes
    // The callback's work for each buffer half, the running flag and the
    // handshake that ends cycles.
    BufferCycle cycle{{session, timeline, triggers, bindings, mixer, recorder, reporter.wake}};

    // --- atomic words -------------------------------------------------------
    std::atomic<int64_t> xruns{0};   // the driver's overload messages
    std::atomic<int64_t> resyncs{0}; // the driver's resync requests

    // --- driver requests: raised by the callbacks, served by the command thread
    enum DriverRequest : uint32_t { kRestart = 1, kLatencies = 2 };
    std::atomic<uint32_t> driverRequests{0};
    // The rate the engine runs at, for the rate-change callback to compare
    // with (drivers also announce the rate they already run at).
    std::atomic<int64_t> engineRate{0};
    // Wakes the command thread: a request line came, or the driver asked for
    // something. send() never blocks, so the callbacks may call it.
    platform::WakeChannel commandWake;
    void requestFromDriver(DriverRequest what) noexcept;

    // --- command thread -----------------------------------------------------------
    // `same`: the driver to open again instead of the request's device index
    // (a restart the driver asked for: the same driver, without a new scan).
    // The run's events follow beginEvents().
    Status start(const StartRequest& request, const driverDesc* same = nullptr);
    void stop(); // the stop sequence; safe to repeat
    // Serves what the driver asked for since the last call: a restart with
    // the last START's request (reset request, buffer size or rate change),
    // new latencies; writes the DRIVER event of each. Nothing while stopped.
    void serveDriverRequests();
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
    // The voice commands fail with "moteur audio bloqué" when the callback
    // has not made room for the change within 100 ms.
    Status stopVoice(const std::string& id);
    Status setVoiceGain(const std::string& id, double gain);
    Status stopAllVoices();
    int64_t voiceCount() const; // counts a PLAY at once
    // RECORD: a take of the sources ("1,2,mix") into the file, in format
    // "24" or "32f", from the stream frame `startFrame` (0: the next
    // buffer); the payload names the file, its first frame and channels.
    // An empty path ends the take (its RECORD_DONE line is written first)
    // and answers with the ended take's payload.
    Result<std::string> record(const std::string& path, std::string_view sources,
                               std::string_view format, int64_t startFrame = 0);
    Status bind(int64_t position, const std::string& id, const std::string& path, double gain,
                double curve, bool choke);
    Status unbind(int64_t position); // 0: every position

    // Begins the run's event lines, once the line that begins the run is
    // written (START's answer, a reset's DRIVER event): a run's events come
    // after that line and before the one that ends it. Nothing while
    // stopped.
    void beginEvents();
    // START's steps between an open session and the driver's start: the
    // trigger bank's newest table and filters for the rate, the cycle's
    // arrays, the clock, the running flag. Tests and tools that fill a
    // driverless table call it in place of START and run the cycles
    // themselves.
    void beginRun();

  private:
    StartRequest lastStart_; // what a driver-asked restart starts with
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
