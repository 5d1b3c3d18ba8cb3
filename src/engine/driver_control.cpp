// Bringing one driver up and down, and the driver's four callbacks.
#include <climits>
#include <cmath>
#include <string>

#include "discovery/probe.hpp"
#include "engine/buffer_size.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"

namespace vh {

namespace {

// A driver reporting more than this is not reporting a sample rate.
constexpr double kMaxSampleRate = 2147483647.0;

// Runs the stop sequence on every way out of start() unless the driver came
// fully up, faults included.
class StopUnlessUp {
  public:
    explicit StopUnlessUp(host& h) : h_(h) {}
    ~StopUnlessUp() {
        if (!up_) h_.stop();
    }
    void up() { up_ = true; }

  private:
    host& h_;
    bool up_ = false;
};

} // namespace

Status host::start(const StartRequest& req) {
    stop();

    std::vector<driverDesc> list = enumerate(false);
    if (list.empty()) return "Aucun driver ASIO x64 installé";

    size_t index = 0;
    if (req.device >= 0 && static_cast<uint64_t>(req.device) < list.size())
        index = static_cast<size_t>(req.device);
    driverDesc entry = list[index];

    Result<DriverObject> created = DriverObject::create(entry.CLSID);
    if (!created.ok()) return "Impossible d'ouvrir " + entry.Name + ": " + created.error();

    asio = std::move(created.value());
    driver = entry;
    StopUnlessUp guard(*this);

    if (!asio.init(platform::consoleWindow())) return "Le driver ASIO refuse l'initialisation";

    int32_t driverInputs = 0, driverOutputs = 0;
    if (asio.getChannels(&driverInputs, &driverOutputs) != ASE_OK)
        return "ASIO getChannels a échoué";
    if (driverInputs <= 0) return "Ce driver ASIO n'expose aucune entrée";

    // Rate: the driver's own, else the requested one, else 48000. A value
    // that is not finite or far beyond any rate counts as a failed query.
    double rate = 0;
    bool rateOk = asio.getSampleRate(&rate) == ASE_OK;
    if (!rateOk || !(rate > 0) || !std::isfinite(rate) || rate > kMaxSampleRate) {
        rate = static_cast<double>(req.sampleRate > 0 ? req.sampleRate : 48000);
    }
    sampleRate = roundToInt64(rate);

    int32_t bmin = 0, bmax = 0, bpref = 0, bgran = 0;
    if (asio.getBufferSize(&bmin, &bmax, &bpref, &bgran) != ASE_OK) {
        bmin = 32;
        bmax = 2048;
        bpref = 128;
        bgran = -1;
    }
    minBuffer = bmin;
    maxBuffer = bmax;
    preferredBuffer = bpref;
    granularity = bgran;
    int64_t requested = req.bufferSize;
    if (req.bufferFloor && requested < 64) requested = 64;
    requestedBuffer = requested;
    actualBuffer = pickBuffer(requested, bmin, bmax, bpref, bgran);

    const int64_t n = driverInputs;
    firstChannel = (req.firstInput >= 0 && req.firstInput < n) ? req.firstInput : 0;
    int64_t inCount = req.inputCount <= 0 ? 1 : req.inputCount;
    if (inCount > n - firstChannel) inCount = std::max<int64_t>(1, n - firstChannel);
    inputChannels = inCount;

    const int64_t m = driverOutputs;
    firstOutputChannel = (req.firstOutput >= 0 && req.firstOutput < m) ? req.firstOutput : 0;
    int64_t outCount = req.outputCount < 0 ? 0 : req.outputCount;
    if (outCount > m - firstOutputChannel) outCount = m - firstOutputChannel;
    if (outCount > 2) outCount = 2;
    if (m <= 0) outCount = 0;
    outputChannels = outCount;

    buffers.assign(static_cast<size_t>(inputChannels + outputChannels), asioBufferInfo{});
    sampleTypes.assign(buffers.size(), 0);
    for (int64_t i = 0; i < inputChannels; ++i) {
        buffers[static_cast<size_t>(i)].IsInput = 1;
        buffers[static_cast<size_t>(i)].ChannelNum = static_cast<int32_t>(firstChannel + i);
    }
    for (int64_t j = 0; j < outputChannels; ++j) {
        auto& b = buffers[static_cast<size_t>(inputChannels + j)];
        b.IsInput = 0;
        b.ChannelNum = static_cast<int32_t>(firstOutputChannel + j);
    }

    // The driver takes the frame count as a 32-bit value; a size it cannot
    // carry would be truncated and the cycle would walk past its buffers.
    if (actualBuffer > INT32_MAX) {
        return "ASIO createBuffers a échoué (" + std::to_string(int{ASE_InvalidParameter}) + ")";
    }
    int32_t created32 = asio.createBuffers(buffers.data(), static_cast<int32_t>(buffers.size()),
                                           static_cast<int32_t>(actualBuffer), &callbacks);
    if (created32 != ASE_OK)
        return "ASIO createBuffers a échoué (" + std::to_string(created32) + ")";

    for (size_t i = 0; i < buffers.size(); ++i) {
        asioChannelInfo info{};
        info.channel = buffers[i].ChannelNum;
        info.isInput = buffers[i].IsInput;
        sampleTypes[i] = asio.getChannelInfo(&info) == ASE_OK ? info.type : int32_t{Int32LSB};
    }

    int32_t inLat = 0, outLat = 0;
    if (asio.getLatencies(&inLat, &outLat) == ASE_OK) {
        inputLatency = inLat;
        outputLatency = outLat;
    }

    {
        std::unique_lock<std::shared_mutex> lock(trigMu);
        for (trigger& t : triggers) t.setupForRate(sampleRate);
    }

    running.store(true, std::memory_order_seq_cst);
    globalHost.store(this, std::memory_order_release);
    if (asio.start() != ASE_OK) {
        running.store(false, std::memory_order_seq_cst);
        return "ASIO start a échoué";
    }

    reporter = std::thread(&host::reportLoop, this);
    guard.up();
    return std::nullopt;
}

void host::stop() {
    if (running.exchange(false, std::memory_order_seq_cst)) {
        signal();
        platform::sleepMillis(2);
    }
    // A cycle that saw the flag set just before it was cleared may still be
    // reading the buffer table: let it finish before the driver goes away.
    while (cyclesInFlight.load(std::memory_order_seq_cst) != 0) platform::sleepMillis(0);
    // The report thread makes its last pass and ends; wait for it, so that
    // at most one report thread ever exists.
    if (reporter.joinable() && reporter.get_id() != std::this_thread::get_id()) reporter.join();

    if (asio) {
        asio.stop();
        asio.disposeBuffers();
        asio.reset();
    }
    buffers.clear();
    sampleTypes.clear();
    inputChannels = 0;
    outputChannels = 0;

    std::lock_guard<std::mutex> lock(voiceMu);
    voices.fill(nullptr);
}

// --- callbacks ---------------------------------------------------------------

namespace {
// The driver's 32-bit index taken as an unsigned number: -1 is not a half.
uintptr_t halfIndex(int32_t index) {
    return static_cast<uint32_t>(index);
}
} // namespace

void bufferSwitchCB(int32_t index, int32_t /*directProcess*/) {
    if (host* h = globalHost.load(std::memory_order_acquire)) h->processBuffer(halfIndex(index));
}

void* bufferSwitchTimeInfoCB(void* timeInfo, int32_t index, int32_t /*directProcess*/) {
    if (host* h = globalHost.load(std::memory_order_acquire)) h->processBuffer(halfIndex(index));
    return timeInfo;
}

void sampleRateDidChangeCB(double /*rate*/) {}

int32_t asioMessageCB(int32_t selector, int32_t value, void* /*message*/, double* /*opt*/) {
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
