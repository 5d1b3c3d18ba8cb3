#pragma once
// The buffer cycle: the work the driver's callback thread does for each
// buffer half, and the state that work keeps. Its steps, in order:
//
//   convertInputs     the inputs the triggers watch, from the driver's
//                     formats into the cycle's arrays of doubles
//   detect            the trigger bank's detector pass on those arrays
//   startBoundVoices  the bound positions that fired, for the mixer to
//                     start their voices in this very buffer
//   mix               the mixer's one step: queued changes, due voices,
//                     bound voices, the mix
//   storeOutputs      the output arrays into the driver's formats (clamped)
//   recordCycle       the recorded channels into the live take's ring
//   handOver          the buffer back to the driver (outputReady)
//
// Edges and finished voices reach the report thread through the rings the
// passes fill, each with its wake signal. The cycle takes no lock,
// allocates nothing and never waits. The command thread prepares it while
// no cycle runs, then opens it; closing is the handshake that waits until
// the last cycle has left.
#include <atomic>
#include <cstdint>

#include "asio/asio_types.hpp"
#include "engine/cycle_arrays.hpp"
#include "engine/driver_session.hpp"
#include "engine/timeline.hpp"
#include "platform/platform.hpp"
#include "playback/bindings.hpp"
#include "playback/mixer.hpp"
#include "recording/recorder.hpp"
#include "triggers/trigger_bank.hpp"

namespace vh {

static_assert(kTriggerSlots == kBindingPositions, "a binding per trigger position");

class BufferCycle {
  public:
    // What the cycle works on; the engine object owns them all.
    struct Parts {
        DriverSession& session;
        Timeline& timeline;
        TriggerBank& triggers;
        BindingTable& bindings;
        Mixer& mixer;
        Recorder& recorder;
        platform::WakeChannel& events; // the report thread's wake
    };
    explicit BufferCycle(const Parts& parts);
    BufferCycle(const BufferCycle&) = delete;
    BufferCycle& operator=(const BufferCycle&) = delete;

    // --- command thread -----------------------------------------------------------
    // Sizes the arrays of samples for the session's buffer table (START
    // does it; tests and benchmarks that fill a driverless table call it
    // afterwards). Only while no cycle runs.
    void prepare();
    // Cycles from now on do their work.
    void open() noexcept;
    // Cycles from now on do nothing; returns once no cycle is in flight.
    // Safe to repeat.
    void close();
    bool running() const noexcept { return running_.load(std::memory_order_seq_cst); }
    int64_t callbacks() const noexcept { return callbacks_.load(std::memory_order_relaxed); }
    // What the cycle noticed and survived: a buffer index other than 0 or
    // 1, arrays not made for the table, an outputReady the driver refused.
    int64_t errors() const noexcept { return errors_.load(std::memory_order_relaxed); }

    // --- callback thread ----------------------------------------------------------
    // One buffer cycle; `time` is the driver's time information, if any.
    void run(uintptr_t index, const asioTimeInfo* time = nullptr) noexcept;

  private:
    friend struct BufferCycleTestView; // tests and tools run single steps
    friend class CycleInFlight;

    // The steps, in the order run() takes them.
    InputFrames convertInputs(uintptr_t index) noexcept;
    void detect(const InputFrames& in, int64_t firstFrame) noexcept;
    void startBoundVoices() noexcept;
    bool mix(OutputFrames& out) noexcept; // false: no outputs, nothing moved
    void storeOutputs(uintptr_t index, const OutputFrames& out) noexcept;
    void recordCycle(uintptr_t index) noexcept;
    void handOver(bool mixed) noexcept;
    // The steps after the detector pass.
    void output(uintptr_t index) noexcept;

    DriverSession& session;
    Timeline& timeline;
    TriggerBank& triggers;
    BindingTable& bindings;
    Mixer& mixer;
    Recorder& recorder;
    platform::WakeChannel& events;

    CycleArrays cycleArrays_; // the cycle's samples as doubles
    int64_t cycleFrame_ = 0;  // the first frame of the buffer in hand
    int64_t cycleFrames_ = 0; // and its size
    // The trigger bank's hits when a position fired in this cycle, else null.
    const std::array<int32_t, kTriggerSlots>* boundHits_ = nullptr;

    std::atomic<bool> running_{false};
    std::atomic<int64_t> callbacks_{0};
    std::atomic<int64_t> errors_{0};
    std::atomic<int> inFlight_{0}; // cycles running right now
    // A cycle leaving while the flag is clear signals here (the handshake).
    platform::WakeChannel cycleLeft_;
};

} // namespace vh
