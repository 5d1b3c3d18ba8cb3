// Bringing one driver up and down.
#include "engine/driver_session.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "discovery/probe.hpp"
#include "engine/buffer_size.hpp"
#include "engine/sample_codec.hpp"
#include "platform/platform.hpp"
#include "support/rounding.hpp"

namespace vh {

namespace {
// A driver reporting more than this is not reporting a sample rate.
constexpr double kMaxSampleRate = 2147483647.0;
} // namespace

Status DriverSession::open(const StartRequest& req, asioCallbacks* callbacks) {
    std::vector<driverDesc> list = enumerate(false);
    if (list.empty()) return Status::failure("Aucun driver ASIO x64 installé");

    size_t index = 0;
    if (req.device >= 0 && static_cast<uint64_t>(req.device) < list.size())
        index = static_cast<size_t>(req.device);
    driverDesc entry = list[index];

    Result<DriverObject> created = DriverObject::create(entry.CLSID);
    if (!created.ok())
        return Status::failure("Impossible d'ouvrir " + entry.Name + ": " + created.error());

    asio = std::move(created.value());
    driver = entry;

    if (!asio.init(platform::consoleWindow()))
        return Status::failure("Le driver ASIO refuse l'initialisation");

    int32_t driverInputs = 0, driverOutputs = 0;
    if (asio.getChannels(&driverInputs, &driverOutputs) != ASE_OK)
        return Status::failure("ASIO getChannels a échoué");
    if (driverInputs <= 0) return Status::failure("Ce driver ASIO n'expose aucune entrée");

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
        return Status::failure("ASIO createBuffers a échoué (" +
                               std::to_string(int{ASE_InvalidParameter}) + ")");
    }
    int32_t created32 = asio.createBuffers(buffers.data(), static_cast<int32_t>(buffers.size()),
                                           static_cast<int32_t>(actualBuffer), callbacks);
    if (created32 != ASE_OK)
        return Status::failure("ASIO createBuffers a échoué (" + std::to_string(created32) + ")");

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

    return {};
}

bool DriverSession::startDriver() {
    return asio.start() == ASE_OK;
}

void DriverSession::close() {
    if (asio) {
        asio.stop();
        asio.disposeBuffers();
        asio.reset();
    }
    buffers.clear();
    sampleTypes.clear();
    inputChannels = 0;
    outputChannels = 0;
}

void DriverSession::outputReady() noexcept {
    if (asio) (void)asio.outputReady();
}

InputBuffers DriverSession::inputs() const {
    InputBuffers in;
    in.buffers = buffers.data();
    in.sampleTypes = sampleTypes.data();
    in.entries = std::min(buffers.size(), sampleTypes.size());
    in.firstChannel = firstChannel;
    in.inputChannels = inputChannels;
    in.frames = actualBuffer;
    in.sampleRate = sampleRate;
    return in;
}

OutputBuffers DriverSession::outputs() const {
    OutputBuffers out;
    out.buffers = buffers.data();
    out.sampleTypes = sampleTypes.data();
    out.entries = std::min(buffers.size(), sampleTypes.size());
    out.inputChannels = inputChannels;
    out.outputChannels = outputChannels;
    out.frames = actualBuffer;
    return out;
}

} // namespace vh
