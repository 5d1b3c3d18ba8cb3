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

std::string createBuffersFailed(int32_t code) {
    std::string message = "ASIO createBuffers a échoué (";
    message += std::to_string(code);
    message += ')';
    return message;
}

// How far the driver came when a step failed.
enum class Reached { Created, Opened, BuffersMade };

// A step that fails may leave the driver part way into it (some buffers
// made, a stream begun), so the driver is always given the whole stop
// sequence: the calls of the stages it did not reach are made here, the
// others by destroying the stages it did reach.
void failedStep(DriverObject& driver, Reached reached) {
    (void)driver.stop();
    if (reached != Reached::BuffersMade) (void)driver.disposeBuffers();
}
} // namespace

// --- the stages -----------------------------------------------------------------------

// Running: the driver started. Destroying it stops the driver.
class DriverSession::Running {
  public:
    explicit Running(DriverObject& driver) : driver_(driver) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { (void)driver_.stop(); }

  private:
    DriverObject& driver_;
};

// BuffersMade: the buffer table the driver filled in, with its sample types.
// Destroying it stops the driver if it runs, then disposes of the buffers.
class DriverSession::BuffersMade {
  public:
    BuffersMade(DriverObject& driver, BufferTable table)
        : driver_(driver), table_(std::move(table)) {}
    BuffersMade(const BuffersMade&) = delete;
    BuffersMade& operator=(const BuffersMade&) = delete;
    ~BuffersMade() {
        running_.reset();
        (void)driver_.disposeBuffers();
    }

    BufferTable& table() { return table_; }

    Status start() {
        if (driver_.start() != ASE_OK) {
            failedStep(driver_, Reached::BuffersMade);
            return Status::failure("ASIO start a échoué");
        }
        running_ = std::make_unique<Running>(driver_);
        return {};
    }

  private:
    DriverObject& driver_;
    BufferTable table_;
    std::unique_ptr<Running> running_;
};

// Opened: the driver object, loaded and initialised. Destroying it destroys
// the buffers stage first, then releases the driver.
class DriverSession::Opened {
  public:
    explicit Opened(DriverObject driver) : driver_(std::move(driver)) {}
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    ~Opened() { buffers_.reset(); } // then driver_ releases the object

    DriverObject& driver() { return driver_; }
    BuffersMade* buffers() const { return buffers_.get(); }

    // Negotiates the figures and makes the buffers.
    Status makeBuffers(const StartRequest& req, asioCallbacks* callbacks, SessionFigures& fig);

  private:
    DriverObject driver_;
    std::unique_ptr<BuffersMade> buffers_;
};

namespace {

// The buffer size: the request (at least 64 with the floor asked for),
// fitted to the driver's limits.
void chooseBufferSize(const StartRequest& req, int32_t bmin, int32_t bmax, int32_t bpref,
                      int32_t bgran, SessionFigures& fig) {
    fig.minBuffer = bmin;
    fig.maxBuffer = bmax;
    fig.preferredBuffer = bpref;
    fig.granularity = bgran;
    int64_t requested = req.bufferSize;
    if (req.bufferFloor && requested < 64) requested = 64;
    fig.requestedBuffer = requested;
    fig.actualBuffer = pickBuffer(requested, bmin, bmax, bpref, bgran);
}

// The channels to make buffers for: the requested inputs (at least one) and
// at most two outputs, fitted to what the driver has; the table's records,
// inputs first, for createBuffers to fill.
BufferTable planChannels(const StartRequest& req, int64_t driverInputs, int64_t driverOutputs,
                         SessionFigures& fig) {
    BufferTable table;
    table.frames = fig.actualBuffer;

    const int64_t n = driverInputs;
    table.firstChannel = (req.firstInput >= 0 && req.firstInput < n) ? req.firstInput : 0;
    int64_t inCount = req.inputCount <= 0 ? 1 : req.inputCount;
    if (inCount > n - table.firstChannel) inCount = std::max<int64_t>(1, n - table.firstChannel);
    table.inputChannels = inCount;

    const int64_t m = driverOutputs;
    const int64_t firstOutput = (req.firstOutput >= 0 && req.firstOutput < m) ? req.firstOutput : 0;
    int64_t outCount = req.outputCount < 0 ? 0 : req.outputCount;
    if (outCount > m - firstOutput) outCount = m - firstOutput;
    if (outCount > 2) outCount = 2;
    if (m <= 0) outCount = 0;
    table.outputChannels = outCount;

    fig.firstChannel = table.firstChannel;
    fig.inputChannels = table.inputChannels;
    fig.firstOutputChannel = firstOutput;
    fig.outputChannels = table.outputChannels;

    auto& buffers = table.buffers;
    buffers.assign(static_cast<size_t>(table.inputChannels + table.outputChannels),
                   asioBufferInfo{});
    table.sampleTypes.assign(buffers.size(), 0);
    for (int64_t i = 0; i < table.inputChannels; ++i) {
        buffers[static_cast<size_t>(i)].IsInput = 1;
        buffers[static_cast<size_t>(i)].ChannelNum = static_cast<int32_t>(table.firstChannel + i);
    }
    for (int64_t j = 0; j < table.outputChannels; ++j) {
        auto& b = buffers[static_cast<size_t>(table.inputChannels + j)];
        b.IsInput = 0;
        b.ChannelNum = static_cast<int32_t>(firstOutput + j);
    }
    return table;
}

} // namespace

Status DriverSession::Opened::makeBuffers(const StartRequest& req, asioCallbacks* callbacks,
                                          SessionFigures& fig) {
    DriverObject& asio = driver_;
    auto fail = [&](std::string message) {
        failedStep(asio, Reached::Opened);
        return Status::failure(std::move(message));
    };

    int32_t driverInputs = 0, driverOutputs = 0;
    if (asio.getChannels(&driverInputs, &driverOutputs) != ASE_OK)
        return fail("ASIO getChannels a échoué");
    if (driverInputs <= 0) return fail("Ce driver ASIO n'expose aucune entrée");

    // Rate: the driver's own, else the requested one, else 48000. A value
    // that is not finite or far beyond any rate counts as a failed query.
    double rate = 0;
    bool rateOk = asio.getSampleRate(&rate) == ASE_OK;
    if (!rateOk || !(rate > 0) || !std::isfinite(rate) || rate > kMaxSampleRate) {
        rate = static_cast<double>(req.sampleRate > 0 ? req.sampleRate : 48000);
    }
    fig.sampleRate = roundToInt64(rate);

    int32_t bmin = 0, bmax = 0, bpref = 0, bgran = 0;
    if (asio.getBufferSize(&bmin, &bmax, &bpref, &bgran) != ASE_OK) {
        bmin = 32;
        bmax = 2048;
        bpref = 128;
        bgran = -1;
    }
    chooseBufferSize(req, bmin, bmax, bpref, bgran, fig);
    BufferTable table = planChannels(req, driverInputs, driverOutputs, fig);

    // The driver takes the frame count as a 32-bit value; a size it cannot
    // carry would be truncated and the cycle would walk past its buffers.
    if (table.frames > INT32_MAX) return fail(createBuffersFailed(ASE_InvalidParameter));
    // The stage is made before the driver makes the buffers, so that
    // nothing can fail between the two; when createBuffers fails it is
    // destroyed like a made one (the driver may have made some of them).
    auto made = std::make_unique<BuffersMade>(asio, std::move(table));
    BufferTable& t = made->table();
    int32_t created = asio.createBuffers(t.buffers.data(), static_cast<int32_t>(t.buffers.size()),
                                         static_cast<int32_t>(t.frames), callbacks);
    if (created != ASE_OK) {
        failedStep(asio, Reached::BuffersMade);
        return Status::failure(createBuffersFailed(created)); // `made` disposes of the buffers
    }
    buffers_ = std::move(made);

    for (size_t i = 0; i < t.buffers.size(); ++i) {
        asioChannelInfo info{};
        info.channel = t.buffers[i].ChannelNum;
        info.isInput = t.buffers[i].IsInput;
        t.sampleTypes[i] = asio.getChannelInfo(&info) == ASE_OK ? info.type : int32_t{Int32LSB};
    }

    int32_t inLat = 0, outLat = 0;
    if (asio.getLatencies(&inLat, &outLat) == ASE_OK) {
        fig.inputLatency = inLat;
        fig.outputLatency = outLat;
    }
    return {};
}

// --- the session --------------------------------------------------------------------

DriverSession::DriverSession() = default;

DriverSession::~DriverSession() {
    close();
}

Status DriverSession::open(const StartRequest& req, asioCallbacks* callbacks,
                           const driverDesc* same) {
    close();
    driverDesc entry;
    if (same != nullptr) {
        entry = *same;
    } else {
        std::vector<driverDesc> list = enumerate(false);
        if (list.empty()) return Status::failure("Aucun driver ASIO x64 installé");
        size_t index = 0;
        if (req.device >= 0 && static_cast<uint64_t>(req.device) < list.size())
            index = static_cast<size_t>(req.device);
        entry = list[index];
    }

    Result<DriverObject> created = DriverObject::create(entry.CLSID);
    if (!created.ok()) {
        std::string message = "Impossible d'ouvrir ";
        message += entry.Name;
        message += ": ";
        message += created.error();
        return Status::failure(std::move(message));
    }
    DriverObject driver = std::move(created.value());
    figures_.driver = entry;

    if (!driver.init(platform::consoleWindow())) {
        failedStep(driver, Reached::Created);
        return Status::failure("Le driver ASIO refuse l'initialisation"); // driver released here
    }
    opened_ = std::make_unique<Opened>(std::move(driver));

    Status made = opened_->makeBuffers(req, callbacks, figures_);
    if (!made.ok()) return made;
    table_ = &opened_->buffers()->table();
    return {};
}

Status DriverSession::start() {
    if (opened_ == nullptr || opened_->buffers() == nullptr)
        return Status::failure("ASIO start a échoué");
    return opened_->buffers()->start();
}

void DriverSession::close() {
    table_ = nullptr;
    opened_.reset(); // stop, disposeBuffers, Release, as far as the stages came
    driverless_.reset();
    figures_.inputChannels = 0;
    figures_.outputChannels = 0;
}

BufferTable& DriverSession::driverless(int64_t rate) {
    figures_.sampleRate = rate;
    return driverless();
}

BufferTable& DriverSession::driverless() {
    if (driverless_ == nullptr) driverless_ = std::make_unique<BufferTable>();
    table_ = driverless_.get();
    return *driverless_;
}

bool DriverSession::outputReady() noexcept {
    if (opened_ == nullptr) return true;
    const int32_t result = opened_->driver().outputReady();
    return result == ASE_OK || result == ASE_NotPresent;
}

void DriverSession::readLatencies() {
    if (opened_ == nullptr) return;
    int32_t in = 0, out = 0;
    if (opened_->driver().getLatencies(&in, &out) == ASE_OK) {
        figures_.inputLatency = in;
        figures_.outputLatency = out;
    }
}

} // namespace vh
