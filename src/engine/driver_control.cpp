// Bringing one driver up and down, and the driver's four callbacks.
#include "engine/host.hpp"
#include "platform/platform.hpp"

namespace vh {

Status host::start(const StartRequest& req) {
    stop();
    Status opened = session.open(req, &callbacks);
    if (!opened.ok()) {
        stop();
        return opened;
    }
    // No cycle runs yet: the trigger bank takes its newest table now and
    // sets its filters for the rate.
    triggers.prepare(session.figures.sampleRate);
    timeline.reset(platform::wallClockMicros());

    running.store(true, std::memory_order_seq_cst);
    globalHost.store(this, std::memory_order_release);
    Status started = session.start();
    if (!started.ok()) {
        running.store(false, std::memory_order_seq_cst);
        stop();
        return started;
    }
    reporter.launch(running);
    return {};
}

void host::stop() {
    if (running.exchange(false, std::memory_order_seq_cst)) {
        reporter.wake.send();
        platform::sleepMillis(2);
    }
    // A cycle that saw the flag set just before it was cleared may still be
    // reading the buffer table: let it finish before the driver goes away.
    while (cyclesInFlight.load(std::memory_order_seq_cst) != 0) platform::sleepMillis(0);
    // The report thread makes its last pass and ends; wait for it, so that
    // at most one report thread ever exists.
    reporter.join();
    session.close();
    mixer.clear();
    bindings.reclaim();
}

// --- callbacks ---------------------------------------------------------------

namespace {
// The driver's 32-bit index taken as an unsigned number: -1 is not a half.
uintptr_t halfIndex(int32_t index) {
    return static_cast<uint32_t>(index);
}
} // namespace

void bufferSwitchCB(int32_t index, int32_t /*directProcess*/) noexcept {
    if (host* h = globalHost.load(std::memory_order_acquire)) h->processBuffer(halfIndex(index));
}

void* bufferSwitchTimeInfoCB(void* timeInfo, int32_t index, int32_t /*directProcess*/) noexcept {
    if (host* h = globalHost.load(std::memory_order_acquire))
        h->processBuffer(halfIndex(index), static_cast<const asioTimeInfo*>(timeInfo));
    return timeInfo;
}

void sampleRateDidChangeCB(double /*rate*/) noexcept {}

int32_t asioMessageCB(int32_t selector, int32_t value, void* /*message*/,
                      double* /*opt*/) noexcept {
    switch (selector) {
    case kAsioSelectorSupported:
        switch (value) {
        case kAsioEngineVersion:
        case kAsioResetRequest:
        case kAsioBufferSizeChange:
        case kAsioResyncRequest:
        case kAsioLatenciesChanged:
        case kAsioSupportsTimeInfo:
        case kAsioOverload:
            return 1;
        default:
            return 0;
        }
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
    case kAsioBufferSizeChange:
    case kAsioResyncRequest:
    case kAsioLatenciesChanged:
    case kAsioOverload:
        if (host* h = globalHost.load(std::memory_order_acquire))
            h->xruns.fetch_add(1, std::memory_order_relaxed);
        return 1;
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

} // namespace vh
