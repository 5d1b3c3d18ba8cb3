#pragma once
// The driver session: one driver brought up in three owned stages, each held
// by the one before it, so that tearing down is destroying:
//
//   Opened       the driver object, loaded and initialised; its destruction
//                releases the driver
//   BuffersMade  the buffer table and sample types, made with the negotiated
//                figures; its destruction disposes of the buffers
//   Running      the driver started; its destruction stops it
//
// Closing destroys Opened, which destroys the others first: stop,
// disposeBuffers, Release. The figures of the state line are a small value
// of their own, written as START gets through its steps and kept after
// STOP; the channel counts go back to zero.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asio/asio_types.hpp"
#include "asio/driver_object.hpp"
#include "discovery/driver_desc.hpp"
#include "support/result.hpp"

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

// The figures of the state line. The rate is also the one trigger filters
// and clip steps are set up for.
struct SessionFigures {
    std::optional<driverDesc> driver; // the last driver object created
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

// What the callback reads each cycle: the buffer table, the sample types and
// the layout that says how to read them. It does not change while cycles run.
struct BufferTable {
    std::vector<asioBufferInfo> buffers; // inputs first, then outputs
    std::vector<int32_t> sampleTypes;    // one per entry of buffers
    int64_t firstChannel = 0;            // driver channel of the first input
    int64_t inputChannels = 0;
    int64_t outputChannels = 0;
    int64_t frames = 64; // per buffer half
};

class DriverSession {
  public:
    class Opened;
    class BuffersMade;
    class Running;

    DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;
    ~DriverSession();

    // Picks the driver, opens it and negotiates up to created buffers and
    // latencies (the Opened and BuffersMade stages). On failure the message,
    // with the driver given its stop sequence from the step that failed
    // (see driver_session.cpp); the caller closes.
    // `same`: the driver to open again (a restart the driver asked for),
    // without scanning the registry for the request's device index.
    Status open(const StartRequest& request, asioCallbacks* callbacks,
                const driverDesc* same = nullptr);
    // The driver's start call (the Running stage). On failure the message;
    // the caller closes.
    Status start();
    // Destroys the stages; safe to repeat. A driverless table goes too.
    void close();

    // The driver's latencies again (it announced new ones); a failed query
    // keeps the figures. Command thread, with a driver open.
    void readLatencies();

    // --- callback thread (read only; written while no cycle runs) -------------------
    // The driver's outputReady call, when a driver is open. False when the
    // driver refused it; a driver without the call (ASE_NotPresent) does not.
    bool outputReady() noexcept;
    // The buffer table in use, null without one.
    const BufferTable* table() const { return table_; }

    // A buffer table with no driver behind it, for running the passes on
    // plain arrays (tests, benchmarks): made on first use, the table in use
    // from then on. Only while no driver is open.
    BufferTable& driverless();
    // The same, the session's figures now at this rate (what filters and
    // clip steps are set up for).
    BufferTable& driverless(int64_t rate);

    // Written as START gets through its steps (and by driverless(rate)).
    const SessionFigures& figures() const noexcept { return figures_; }

  private:
    SessionFigures figures_;
    std::unique_ptr<Opened> opened_;
    std::unique_ptr<BufferTable> driverless_;
    const BufferTable* table_ = nullptr; // the one the cycle reads
};

} // namespace vh
