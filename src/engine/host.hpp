#pragma once
// The one engine record, shared by the command thread, the driver's callback
// thread and the report thread. Its operations live with their subsystems:
// triggers/, playback/, reporting/ and engine/.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asio/asio_types.hpp"
#include "asio/driver_object.hpp"
#include "discovery/driver_desc.hpp"
#include "platform/platform.hpp"
#include "playback/clip.hpp"
#include "support/result.hpp"
#include "triggers/trigger.hpp"

namespace vh {

inline constexpr const char* kEngineVersion = "2.2.4";
inline constexpr int kTriggerSlots = 8;

// Everything start() needs from a START request, after field reading.
struct StartRequest {
    int64_t device = -1;
    int64_t sampleRate = 48000;
    int64_t bufferSize = 64;
    bool bufferFloor = true;
    int64_t inputCount = 2;
    int64_t firstInput = 0;
    int64_t outputCount = 2;
    int64_t firstOutput = 0;
};

struct host {
    host() = default;
    host(const host&) = delete;
    host& operator=(const host&) = delete;
    ~host();

    // --- the open driver (written by the command thread while !running) ----
    DriverObject asio; // no object when idle
    std::optional<driverDesc> driver;
    std::vector<asioBufferInfo> buffers; // inputs first, then outputs
    std::vector<int32_t> sampleTypes;    // one per entry of buffers
    asioCallbacks callbacks;
    int64_t sampleRate = 48000;
    int64_t requestedBuffer = 64;
    int64_t actualBuffer = 64;
    int64_t inputChannels = 0;
    int64_t firstChannel = 0;
    int64_t outputChannels = 0;
    int64_t firstOutputChannel = 0;
    int32_t inputLatency = 0;
    int32_t outputLatency = 0;
    int32_t minBuffer = 0;
    int32_t maxBuffer = 0;
    int32_t preferredBuffer = 0;
    int32_t granularity = 0;

    // --- atomic words -------------------------------------------------------
    std::atomic<bool> running{false};
    std::atomic<int64_t> callbacksCount{0};
    std::atomic<int64_t> errors{0}; // nothing increments it
    std::atomic<int64_t> xruns{0};
    std::atomic<int> cyclesInFlight{0}; // buffer cycles running right now
    std::array<std::atomic<int32_t>, kTriggerSlots> levels{};
    std::array<std::atomic<int32_t>, kTriggerSlots> ons{};
    std::array<std::atomic<int32_t>, kTriggerSlots> edges{};
    // The level that goes with the edge in edges[i], plus 1; 0 when the edge
    // takes the current level (drum mode's onsets carry their velocity).
    std::array<std::atomic<int32_t>, kTriggerSlots> edgeLevels{};

    // --- trigger table (only ever locked for writing) -----------------------
    std::shared_mutex trigMu;
    std::vector<trigger> triggers;

    // --- voice table ------------------------------------------------------------
    // A voice lives inline in its slot's storage so that finishing it on the
    // callback thread frees nothing; voices[s] points at voiceStore[s] or is
    // null for a free slot.
    std::mutex voiceMu;
    std::array<voice*, kVoiceSlots> voices{};
    std::array<voice, kVoiceSlots> voiceStore;

    // --- clip cache -------------------------------------------------------------
    std::mutex clipMu;
    std::unordered_map<std::string, std::unique_ptr<const waveClip>> clips;

    // --- finished voices ----------------------------------------------------------
    // Capacity is reserved by play(), so appending on the callback thread
    // never allocates.
    std::mutex doneMu;
    std::vector<std::string> done;

    platform::WakeChannel wake;
    std::mutex writerMu;
    std::thread reporter; // the one report thread, joined by stop()

    // --- engine/host.cpp ----------------------------------------------------------
    void signal();        // non-blocking wake of the report thread
    int64_t voiceCount(); // under the voice lock
    std::string state();  // the state line

    // --- engine/driver_control.cpp ------------------------------------------------
    Status start(const StartRequest& request);
    void stop(); // the stop sequence; safe to repeat

    // --- engine/buffer_cycle.cpp --------------------------------------------------
    void processBuffer(uintptr_t index);

    // --- triggers/ ------------------------------------------------------------------
    void setTriggers(std::string_view spec);
    // The detector pass: one step per table position; caller holds trigMu.
    void detectLocked(uintptr_t index);

    // --- playback/ ------------------------------------------------------------------
    Status preload(const std::string& path);
    Status play(const std::string& id, const std::string& path, double gain);
    void stopVoice(const std::string& id);
    void setVoiceGain(const std::string& id, double gain);
    void stopAllVoices();
    void processOutput(uintptr_t index); // the output pass, ends with outputReady
    void finishVoiceLocked(int slot, voice* v);

    // --- reporting/ -----------------------------------------------------------------
    void reportLoop();
    void writeLine(std::string_view line);
};

// Creates the one host record and stores it in the global host pointer.
host* newHost();

// The global host pointer: the driver callbacks carry no context, so they
// find the engine here. Null until newHost().
extern std::atomic<host*> globalHost;

// Driver callbacks (engine/driver_control.cpp).
void bufferSwitchCB(int32_t index, int32_t directProcess);
void sampleRateDidChangeCB(double rate);
int32_t asioMessageCB(int32_t selector, int32_t value, void* message, double* opt);
void* bufferSwitchTimeInfoCB(void* timeInfo, int32_t index, int32_t directProcess);

} // namespace vh
