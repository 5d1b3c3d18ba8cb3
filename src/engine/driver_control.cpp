// Bringing one driver up and down, what the driver asks for while it runs,
// and the driver's four callbacks.
#include <exception>
#include <string>

#include "engine/host.hpp"
#include "platform/platform.hpp"
#include "protocol/response.hpp"
#include "support/rounding.hpp"

namespace vh {

Status host::start(const StartRequest& req, const driverDesc* same) {
    stop();
    // What the last driver asked for does not concern the new one; what this
    // one asks for from now on (even inside its start) is served afterwards.
    driverRequests.store(0, std::memory_order_seq_cst);
    lastStart_ = req;
    Status opened = session.open(req, &callbacks, same);
    if (!opened.ok()) {
        stop();
        return opened;
    }
    beginRun();
    Status started = session.start();
    if (!started.ok()) {
        stop();
        return started;
    }
    return {};
}

void host::beginRun() {
    // No cycle runs yet: the trigger bank takes its newest table now and
    // sets its filters for the rate; the cycle's arrays are made for the
    // buffer table.
    triggers.prepare(session.figures().sampleRate);
    cycle.prepare();
    timeline.reset(platform::wallClockMicros());
    engineRate.store(session.figures().sampleRate, std::memory_order_seq_cst);
    cycle.open();
    globalHost.store(this, std::memory_order_release);
}

void host::beginEvents() {
    // The cycles that ran so far (a driver may run some inside its start
    // call) wait in the rings for the run's first pass.
    if (cycle.running()) reporter.launch();
}

void host::stop() {
    // A cycle that saw the flag set just before it was cleared may still be
    // reading the buffer table and adding to the rings: it finishes before
    // the driver goes away.
    cycle.close();
    // Nothing more comes into the rings: the report thread's last pass
    // writes every edge and finished voice of the run, before STOP's answer
    // (or the reset's DRIVER event) and none after. It waits for a parent
    // that reads slowly, as the answer itself would. A start that failed
    // had no run: what its cycles left goes.
    reporter.finish();
    // A take ends with the run, its RECORD_DONE line written after the
    // run's last events and before STOP's answer (and before a restart's
    // DRIVER event).
    recorder.end();
    session.close();
    mixer.clear();
    bindings.reclaim();
}

void host::requestFromDriver(DriverRequest what) noexcept {
    driverRequests.fetch_or(what, std::memory_order_seq_cst);
    commandWake.send();
}

void host::serveDriverRequests() {
    recorder.reclaim(); // a take whose write failed lets go of its ring
    const uint32_t asked = driverRequests.exchange(0, std::memory_order_seq_cst);
    if (asked == 0 || !cycle.running()) return;
    if ((asked & kRestart) != 0) {
        // As a host does for a reset request: the driver down and up again,
        // with the figures it gives now. Triggers, bindings and clips stay.
        // The same driver, not whatever the device index names after a new
        // scan (which would also cost a registry tool run under Wine).
        const StartRequest again = lastStart_;
        const std::optional<driverDesc> same = session.figures().driver;
        Status started;
        try {
            started = start(again, same ? &*same : nullptr);
        } catch (const std::exception& e) { // as a request's fault: answered, survived
            stop();
            started = Status::failure(std::string("panic: ") + e.what());
        } catch (...) {
            stop();
            started = Status::failure("panic: unknown fault");
        }
        if (started.ok()) {
            driverEvent({"reset", state()});
            beginEvents();
        } else
            driverEvent({"failed", started.error()});
        return; // the new start read the latencies too
    }
    if ((asked & kLatencies) != 0) {
        session.readLatencies();
        driverEvent({"latency", std::to_string(session.figures().inputLatency),
                     std::to_string(session.figures().outputLatency)});
    }
}

// --- callbacks ---------------------------------------------------------------

namespace {
// The driver's 32-bit index taken as an unsigned number: -1 is not a half.
uintptr_t halfIndex(int32_t index) {
    return static_cast<uint32_t>(index);
}
} // namespace

void bufferSwitchCB(int32_t index, int32_t /*directProcess*/) noexcept {
    if (host* h = globalHost.load(std::memory_order_acquire)) h->cycle.run(halfIndex(index));
}

void* bufferSwitchTimeInfoCB(void* timeInfo, int32_t index, int32_t /*directProcess*/) noexcept {
    if (host* h = globalHost.load(std::memory_order_acquire))
        h->cycle.run(halfIndex(index), static_cast<const asioTimeInfo*>(timeInfo));
    return timeInfo;
}

// The rate the engine runs at is the driver's: a new one means new buffers,
// filters and clip steps, as a reset does. The rate it already runs at, or
// one that is no rate, changes nothing.
void sampleRateDidChangeCB(double rate) noexcept {
    host* h = globalHost.load(std::memory_order_acquire);
    if (h == nullptr || !(rate >= 1.0 && rate <= 2147483647.0)) return;
    if (roundToInt64(rate) != h->engineRate.load(std::memory_order_seq_cst))
        h->requestFromDriver(host::kRestart);
}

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
        // Only flags and counters here: the command thread does the work.
        if (host* h = globalHost.load(std::memory_order_acquire)) {
            if (selector == kAsioResetRequest || selector == kAsioBufferSizeChange)
                h->requestFromDriver(host::kRestart);
            else if (selector == kAsioLatenciesChanged)
                h->requestFromDriver(host::kLatencies);
            else if (selector == kAsioResyncRequest)
                h->resyncs.fetch_add(1, std::memory_order_relaxed);
            else
                h->xruns.fetch_add(1, std::memory_order_relaxed);
        }
        return 1;
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

} // namespace vh
