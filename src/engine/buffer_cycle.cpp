// The work done for each buffer half the driver hands over, on its thread:
// the detector pass, the voices of bound triggers that fired, then the output
// pass. None waits for another thread.
#include "engine/host.hpp"

namespace vh {

namespace {
// Marks a cycle in progress for the whole call, so the stop sequence can
// wait until no cycle reads the buffer table any more.
class CycleInFlight {
  public:
    explicit CycleInFlight(std::atomic<int>& n) : n_(n) {
        n_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~CycleInFlight() { n_.fetch_sub(1, std::memory_order_seq_cst); }

  private:
    std::atomic<int>& n_;
};
} // namespace

void host::processBuffer(uintptr_t index) noexcept {
    CycleInFlight inFlight(cyclesInFlight);
    if (!running.load(std::memory_order_seq_cst)) return;
    if (index > 1) return;
    callbacksCount.fetch_add(1, std::memory_order_relaxed);
    detect(index);
    startBoundVoices(); // so a bound hit sounds in this very buffer
    processOutput(index);
}

void host::detect(uintptr_t index) noexcept {
    triggers.detect(session.inputs(), index, reporter.wake);
}

void host::processOutput(uintptr_t index) noexcept {
    if (mixer.process(session.outputs(), index, reporter.wake)) session.outputReady();
}

} // namespace vh
