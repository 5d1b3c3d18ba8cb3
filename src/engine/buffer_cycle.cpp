// The work done for each buffer half the driver hands over, on its thread:
// the detector pass, the voices of bound triggers that fired, then the output
// pass. None waits for another thread.
#include "engine/host.hpp"
#include "platform/platform.hpp"

namespace vh {

namespace {
// Marks a cycle in progress for the whole call, so the stop sequence can
// wait until no cycle reads the buffer table any more: the last cycle to
// leave after the running flag was cleared tells it so (a signal only while
// a stop is under way).
class CycleInFlight {
  public:
    explicit CycleInFlight(host& h) : h_(h) {
        h_.cyclesInFlight.fetch_add(1, std::memory_order_seq_cst);
    }
    ~CycleInFlight() {
        if (h_.cyclesInFlight.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            !h_.running.load(std::memory_order_seq_cst))
            h_.cycleLeft.send();
    }

  private:
    host& h_;
};
} // namespace

void host::processBuffer(uintptr_t index, const asioTimeInfo* time) noexcept {
    const int64_t began = platform::wallClockMicros();
    CycleInFlight inFlight(*this);
    if (!running.load(std::memory_order_seq_cst)) return;
    if (index > 1) { // not a buffer half: nothing to read or write
        errors.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    callbacksCount.fetch_add(1, std::memory_order_relaxed);
    const bool hasPosition = time != nullptr && (time->flags & kTimeInfoSamplePositionValid) != 0;
    const int64_t position = hasPosition
                                 ? static_cast<int64_t>((uint64_t{time->samplePositionHi} << 32) |
                                                        time->samplePositionLo)
                                 : 0;
    const BufferTable* table = session.table();
    const int64_t frames = table != nullptr ? table->frames : session.figures.actualBuffer;
    cycleFrame_ = timeline.begin(frames, hasPosition, position, began);
    mixer.beginPass(cycleFrame_, frames);
    detect(index);
    startBoundVoices(); // so a bound hit sounds in this very buffer
    processOutput(index);
}

void host::detect(uintptr_t index) noexcept {
    triggers.detect(session.inputs(), index, reporter.wake, cycleFrame_);
}

void host::processOutput(uintptr_t index) noexcept {
    if (mixer.process(session.outputs(), index, reporter.wake) && !session.outputReady())
        errors.fetch_add(1, std::memory_order_relaxed);
}

} // namespace vh
