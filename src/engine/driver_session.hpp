#pragma once
// The driver session: one opened driver object, its buffer table and sample
// types, and the figures negotiated with it. open() brings the driver up
// step by step; close() (and the destructor) runs the stop sequence on the
// driver in its order: stop, disposeBuffers, Release. The device and the
// negotiated figures stay after close() for the state line; the channel
// counts go back to zero.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asio/asio_types.hpp"
#include "asio/driver_object.hpp"
#include "discovery/driver_desc.hpp"
#include "playback/mixer.hpp"
#include "support/result.hpp"
#include "triggers/trigger_bank.hpp"

namespace vh {

// Everything START needs from a START request, after field reading.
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

class DriverSession {
  public:
    DriverSession() = default;
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;
    ~DriverSession() { close(); }

    // Picks the driver, creates it and negotiates up to created buffers and
    // latencies. On failure the message; the caller closes.
    Status open(const StartRequest& request, asioCallbacks* callbacks);
    // The driver's start call.
    bool startDriver();
    // The stop sequence; safe to repeat.
    void close();
    // The driver's outputReady call, when a driver is open.
    void outputReady() noexcept;

    bool isOpen() const { return static_cast<bool>(asio); }
    InputBuffers inputs() const;
    OutputBuffers outputs() const;

    // --- the driver and its buffers (written only while no cycle runs) -----
    DriverObject asio;
    std::vector<asioBufferInfo> buffers; // inputs first, then outputs
    std::vector<int32_t> sampleTypes;    // one per entry of buffers

    // --- the figures of the state line ---------------------------------------
    std::optional<driverDesc> driver;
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
};

} // namespace vh
