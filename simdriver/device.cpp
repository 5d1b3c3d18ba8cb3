/*
 * Plays an ASIO driver object from a configuration: it answers host calls, runs buffer callbacks
 * on its own thread, and injects the configured faults. The working order is init, createBuffers,
 * start, stop, disposeBuffers; a call out of order is refused with a code and a text that
 * getErrorMessage returns. Calls that change the setup or the run hold control_, while wakeMutex_
 * guards the flags through which they steer the thread. For each buffer threadMain calls deliver,
 * which renders the inputs, sends planned messages and calls the host, and then capture, which
 * records the outputs. What the device announced about itself lives in settings_ and shapes
 * objects created later.
 */
#include "device.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "com_server.hpp"
#include "host_os.hpp"
#include "sample_format.hpp"
#include "support/rounding.hpp"

namespace simdriver {

namespace {

// Applies even when strictBufferSize is off, so a host cannot ask for more than 1048576 frames.
constexpr int32_t kMaxFrames = 1 << 20;
// Counts both halves. At 1048576 frames a channel with 4-byte samples takes 8 MiB, so 128 such
// channels just fit.
constexpr int64_t kMaxBufferBytes = int64_t{1} << 30; // all buffers of one object
constexpr int32_t kASIOTrue = 1;
// Time info flags: system time, sample position, sample rate and speed valid.
constexpr uint32_t kTimeInfoValid = 0x1 | 0x2 | 0x4 | 0x8;

// Shared by the devices of the process and atomic because objects may be made on different
// threads.
std::atomic<int64_t> nextObjectId{1};
// Moves on only when createBuffers is about to open a capture file, so {run} numbers those
// attempts across the process.
std::atomic<int64_t> nextRun{1};

int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ASIO passes 64-bit values as two 32-bit words. 4294967301, which is 2^32 + 5, becomes hi 1 and
// lo 5.
void split64(int64_t v, uint32_t& hi, uint32_t& lo) {
    uint64_t u = static_cast<uint64_t>(v);
    hi = static_cast<uint32_t>(u >> 32);
    lo = static_cast<uint32_t>(u);
}

// Truncates to fit: a 40-character text in a room of 32 keeps 31 characters and the terminator.
// The room must be at least 1, since room - 1 would wrap around at 0. Bytes after the terminator
// are left as they were.
void copyText(char* out, size_t room, const std::string& text) {
    size_t n = std::min(text.size(), room - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Counts from 0 as the configuration does, unlike the names getChannelInfo gives the host, which
// count from 1.
std::string channelName(bool input, int32_t index) {
    return (input ? "in" : "out") + std::to_string(index);
}

// A buffer size the device takes when it checks sizes strictly.
bool sizeSupported(const DeviceConfig& c, int32_t frames) {
    // A minimum above the maximum leaves no acceptable size at all.
    if (c.bufferMin > c.bufferMax || frames < c.bufferMin || frames > c.bufferMax) return false;
    // With 64 to 2048 this takes 64, 128, 256 and so on up to 2048, and refuses 96. The 64-bit g
    // can double past the maximum without overflow, and g > 0 keeps a minimum of zero from looping
    // forever.
    if (c.bufferGranularity == -1) {
        // Sizes doubling from the minimum.
        for (int64_t g = c.bufferMin; g > 0 && g <= c.bufferMax; g *= 2)
            if (g == frames) return true;
        return false;
    }
    // Steps count from the minimum, not from zero: with minimum 64 and granularity 32, 96 passes
    // and 100 does not. Granularity 0 falls through and accepts the whole range.
    if (c.bufferGranularity > 0) return (frames - c.bufferMin) % c.bufferGranularity == 0;
    return true;
}

// Fills in the placeholders of a path: "out-{run}-{object}.wav" with run 3 and object 7 gives
// "out-3-7.wav". Other text in braces is copied unchanged, and inserted numbers are not scanned
// again.
std::string expand(const std::string& pattern, int64_t run, int64_t object) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 5, "{run}") == 0) {
            out += std::to_string(run);
            // The loop's own ++i skips the fifth character of the placeholder.
            i += 4;
        } else if (pattern.compare(i, 5, "{pid}") == 0) {
            out += std::to_string(os::processId());
            i += 4;
        } else if (pattern.compare(i, 8, "{object}") == 0) {
            out += std::to_string(object);
            i += 7;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// The configuration with what the device changed about itself earlier in
// the process: a size it announced is the only one it offers now.
DeviceConfig settled(const DeviceConfig& c, const DeviceSettings& kept) {
    DeviceConfig d = c;
    if (std::optional<int32_t> frames = kept.bufferSize()) {
        // With minimum and maximum equal, the doubling rule in sizeSupported matches on its first
        // step, so even a size such as 480 is accepted and nothing else is.
        d.bufferMin = d.bufferMax = d.bufferPreferred = *frames;
        d.bufferGranularity = -1;
    }
    if (std::optional<double> rate = kept.rate()) {
        d.sampleRate = *rate;
        // The new clock rate must also be on offer, or canSampleRate and setSampleRate would
        // refuse the rate the device already runs at.
        if (std::find(d.rates.begin(), d.rates.end(), *rate) == d.rates.end())
            d.rates.push_back(*rate);
    }
    return d;
}

} // namespace

// Members initialise in the order the class declares them, so settings_ has to stand before
// config_, and config_ before rate_, because each is computed from the one before.
Device::Device(const DeviceConfig& config)
    : face_{deviceSlotTable(), this}, settings_(DeviceSettings::of(config)),
      config_(settled(config, *settings_)), id_(nextObjectId++), rate_(config_.sampleRate) {
    log_ = CallLog::open(config_.logPath);
    objectCreated();
}

// teardown comes first so that a driver thread still running is joined while the members it uses
// exist. When that thread itself deletes the object, teardown detaches it instead.
Device::~Device() {
    teardown();
    log(LogLine(id_, "destroyed"));
    objectDestroyed();
}

void Device::logCreation() {
    log(LogLine(id_, "created")
            .text("device", config_.name)
            .word("clsid=" + formatGuid(config_.clsid))
            .arg("pid", os::processId()));
}

// Writes code only when the configuration lists a fault for this call; otherwise the caller's
// value stays as it was.
bool Device::failing(const char* call, int32_t& code) const {
    auto it = config_.failingCalls.find(call);
    if (it == config_.failingCalls.end()) return false;
    code = it->second;
    return true;
}

// Common exit for refused calls: keeps the text for getErrorMessage, logs the line and hands back
// the code. errorMutex_ is separate from control_ because calls that do not take control_, such as
// getSamplePosition, refuse through here too.
int32_t Device::refuse(LogLine& line, int32_t code, std::string message) {
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        lastError_ = std::move(message);
        line.text("error", lastError_);
    }
    log(line.result(code));
    return code;
}

// The call's injected fault, else a refusal before init; nothing when the
// call goes on.
std::optional<int32_t> Device::refusedOnEntry(LogLine& line, const char* call) {
    int32_t code;
    // The injected fault goes before the init check, so a configured failure shows up even when
    // the host has not called init.
    if (failing(call, code)) return refuse(line, code, std::string(call) + " failed");
    if (!initialized_) return refuse(line, vh::ASE_NotPresent, "not initialised");
    return std::nullopt;
}

// Compares doubles exactly, so a rate has to equal a listed one to the last bit.
bool Device::offersRate(double rate) const {
    return std::find(config_.rates.begin(), config_.rates.end(), rate) != config_.rates.end();
}

// threadMain stores its id here and clears it when it ends. A default id equals no running thread,
// so the answer is false while the driver has no thread.
bool Device::onDriverThread() const {
    return threadId_.load() == std::this_thread::get_id();
}

// --- IUnknown ------------------------------------------------------------------

int32_t Device::queryInterface(const vh::guid* iid, void** out) {
    LogLine line(id_, "QueryInterface");
    if (out == nullptr) {
        log(line.resultHex(kE_POINTER));
        return kE_POINTER;
    }
    *out = nullptr;
    if (iid == nullptr) {
        log(line.resultHex(kE_INVALIDARG));
        return kE_INVALIDARG;
    }
    line.word("iid=" + formatGuid(*iid));
    // Hosts ask for the interface by the driver's own class id.
    if (*iid == kIID_IUnknown || *iid == config_.clsid) {
        *out = object();
        // The returned pointer carries its own reference, which the host gives back through
        // Release.
        refs_.fetch_add(1);
        log(line.resultHex(kS_OK));
        return kS_OK;
    }
    log(line.resultHex(static_cast<uint32_t>(kE_NOINTERFACE)));
    return kE_NOINTERFACE;
}

uint32_t Device::addRef() {
    uint32_t n = refs_.fetch_add(1) + 1;
    log(LogLine(id_, "AddRef").result(n));
    return n;
}

uint32_t Device::release() {
    // A failed exchange reloads before, so the zero test is repeated on the fresh count. One
    // Release too many is therefore logged and answered with 0 instead of wrapping the count round
    // to 4294967295.
    uint32_t before = refs_.load();
    do {
        if (before == 0) {
            log(LogLine(id_, "Release").word("unbalanced").result(0));
            return 0;
        }
    } while (!refs_.compare_exchange_weak(before, before - 1));
    // Kept in a local because the object may already be deleted when the value is returned.
    uint32_t n = before - 1;
    log(LogLine(id_, "Release").result(n));
    if (n == 0) {
        if (onDriverThread()) {
            // Released from inside a callback: the thread cannot join itself,
            // so it deletes the object once the callback has returned.
            std::lock_guard<std::mutex> lock(wakeMutex_);
            deleteFromThread_ = true;
            // Also ends the loop in threadMain, with no callbacks left over for after the stop.
            stopRequested_ = true;
            afterStopLeft_ = 0;
        } else {
            delete this;
        }
    }
    return n;
}

// --- driver calls ---------------------------------------------------------------

int32_t Device::init(uintptr_t sysHandle) {
    // control_ is recursive because the host can call back in on the same thread while it is held:
    // from the asioMessage questions in createBuffers, or from callbacks that start makes on the
    // caller's thread.
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "init");
    line.ptr("sysHandle", reinterpret_cast<const void*>(sysHandle));
    // init answers with a truth value, so 0 here means refusal, while 0 from the later calls means
    // ASE_OK.
    if (config_.initRefused) return refuse(line, 0, "init refused by the device");
    initialized_ = true;
    log(line.result(1));
    return 1;
}

void Device::getDriverName(char* name) {
    LogLine line(id_, "getDriverName");
    // Room for 31 characters and the terminator. The log line shows the name as the host got it,
    // cut if need be.
    if (name != nullptr) copyText(name, 32, config_.name);
    log(line.text("name", name != nullptr ? name : ""));
}

int32_t Device::getDriverVersion() {
    log(LogLine(id_, "getDriverVersion").result(config_.version));
    return config_.version;
}

void Device::getErrorMessage(char* text) {
    std::string message;
    {
        // Copied out under the lock so that a refusal on another thread cannot change the text
        // while it is written to the host and the log. A successful call does not clear the text,
        // so it stays until the next refusal.
        std::lock_guard<std::mutex> lock(errorMutex_);
        message = lastError_;
    }
    if (text != nullptr) copyText(text, 124, message);
    log(LogLine(id_, "getErrorMessage").text("text", message));
}

int32_t Device::getChannels(int32_t* inputs, int32_t* outputs) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "getChannels");
    if (auto refused = refusedOnEntry(line, "getChannels")) return *refused;
    if (inputs == nullptr || outputs == nullptr)
        return refuse(line, vh::ASE_InvalidParameter, "getChannels: null pointer");
    *inputs = config_.inputs;
    *outputs = config_.outputs;
    log(line.arg("inputs", *inputs).arg("outputs", *outputs).result(0));
    return vh::ASE_OK;
}

int32_t Device::getLatencies(int32_t* input, int32_t* output) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "getLatencies");
    if (auto refused = refusedOnEntry(line, "getLatencies")) return *refused;
    if (input == nullptr || output == nullptr)
        return refuse(line, vh::ASE_InvalidParameter, "getLatencies: null pointer");
    // Before createBuffers there is no actual size yet, so the preferred one stands in. With no
    // configured latency, a preferred size of 256 and buffers made at 512 frames, the answer goes
    // from 256 to 512.
    int32_t buffer = prepared_ ? frames_ : config_.bufferPreferred;
    *input = config_.inputLatency.value_or(buffer);
    *output = config_.outputLatency.value_or(buffer);
    // Latencies announced by a planned message win over both the configuration and the buffer
    // size, and replace the pair together.
    if (auto changed = settings_->latencies()) std::tie(*input, *output) = *changed;
    log(line.arg("input", *input).arg("output", *output).result(0));
    return vh::ASE_OK;
}

int32_t Device::getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                              int32_t* granularity) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "getBufferSize");
    if (auto refused = refusedOnEntry(line, "getBufferSize")) return *refused;
    if (!minimum || !maximum || !preferred || !granularity)
        return refuse(line, vh::ASE_InvalidParameter, "getBufferSize: null pointer");
    *minimum = config_.bufferMin;
    *maximum = config_.bufferMax;
    *preferred = config_.bufferPreferred;
    *granularity = config_.bufferGranularity;
    log(line.arg("min", *minimum)
            .arg("max", *maximum)
            .arg("preferred", *preferred)
            .arg("granularity", *granularity)
            .result(0));
    return vh::ASE_OK;
}

int32_t Device::canSampleRate(double rate) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "canSampleRate");
    line.real("rate", rate);
    if (auto refused = refusedOnEntry(line, "canSampleRate")) return *refused;
    if (!offersRate(rate)) return refuse(line, vh::ASE_NoClock, "sample rate not supported");
    log(line.result(0));
    return vh::ASE_OK;
}

// A configured reportedRate changes just the answer given here; the timing and the signals go on
// using rate_.
int32_t Device::getSampleRate(double* rate) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "getSampleRate");
    if (auto refused = refusedOnEntry(line, "getSampleRate")) return *refused;
    if (rate == nullptr)
        return refuse(line, vh::ASE_InvalidParameter, "getSampleRate: null pointer");
    *rate = config_.reportedRate.value_or(rate_);
    log(line.real("rate", *rate).result(0));
    return vh::ASE_OK;
}

int32_t Device::setSampleRate(double rate) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "setSampleRate");
    line.real("rate", rate);
    if (auto refused = refusedOnEntry(line, "setSampleRate")) return *refused;
    if (!offersRate(rate)) return refuse(line, vh::ASE_NoClock, "sample rate not supported");
    // Setting the current rate again is allowed at any time. The test uses streaming_, not
    // started_, because callbacks lingering after a stop still compute their times from rate_.
    if (rate != rate_ && streaming_.load())
        return refuse(line, vh::ASE_InvalidMode, "cannot change the rate while running");
    rate_ = rate;
    log(line.result(0));
    return vh::ASE_OK;
}

int32_t Device::getClockSources(ClockSourceInfo* clocks, int32_t* count) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "getClockSources");
    if (auto refused = refusedOnEntry(line, "getClockSources")) return *refused;
    if (count == nullptr)
        return refuse(line, vh::ASE_InvalidParameter, "getClockSources: null count");
    // One clock: the device's own.
    if (clocks != nullptr && *count >= 1) {
        clocks[0] = ClockSourceInfo{};
        clocks[0].index = 0;
        clocks[0].associatedChannel = -1;
        clocks[0].associatedGroup = -1;
        clocks[0].isCurrentSource = 1;
        copyText(clocks[0].name, sizeof clocks[0].name, "Internal");
    }
    *count = 1;
    log(line.arg("count", 1).result(0));
    return vh::ASE_OK;
}

int32_t Device::setClockSource(int32_t index) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "setClockSource");
    line.arg("index", index);
    if (auto refused = refusedOnEntry(line, "setClockSource")) return *refused;
    if (index != 0) return refuse(line, vh::ASE_InvalidParameter, "no such clock source");
    log(line.result(0));
    return vh::ASE_OK;
}

int32_t Device::getSamplePosition(uint32_t* position, uint32_t* timeStamp) {
    // No lock: hosts call this from their callback.
    LogLine line(id_, "getSamplePosition");
    int32_t code;
    if (failing("getSamplePosition", code)) return refuse(line, code, "getSamplePosition failed");
    if (position == nullptr || timeStamp == nullptr)
        return refuse(line, vh::ASE_InvalidParameter, "getSamplePosition: null pointer");
    // No separate init check is needed: streaming_ is set only by start, which requires an
    // initialised device.
    if (!streaming_.load()) return refuse(line, vh::ASE_SPNotAdvancing, "not running");
    int64_t pos = samplePosition_.load();
    int64_t ns = systemTimeNs_.load();
    // Each argument points at two words, the high one first.
    split64(pos, position[0], position[1]);
    split64(ns, timeStamp[0], timeStamp[1]);
    // Turning logCallbacks off silences the successful calls; refusals are logged either way.
    if (config_.logCallbacks) log(line.arg("position", pos).arg("time", ns).result(0));
    return vh::ASE_OK;
}

int32_t Device::getChannelInfo(vh::asioChannelInfo* info) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "getChannelInfo");
    // Comes before the fault check, which needs the channel and direction that the host wrote into
    // the struct.
    if (info == nullptr)
        return refuse(line, vh::ASE_InvalidParameter, "getChannelInfo: null pointer");
    const bool input = info->isInput != 0;
    line.arg("channel", info->channel).arg("isInput", input ? 1 : 0);
    int32_t code;
    if (failing("getChannelInfo", code)) {
        // This fault can be limited to listed channels, which is why the method does not use
        // refusedOnEntry. An empty list makes the call fail for every channel.
        const auto& only = config_.channelInfoFailures;
        if (only.empty() ||
            std::find(only.begin(), only.end(), ChannelRef{input, info->channel}) != only.end())
            return refuse(line, code,
                          "getChannelInfo failed for " + channelName(input, info->channel));
    }
    if (!initialized_) return refuse(line, vh::ASE_NotPresent, "not initialised");
    const int32_t count = input ? config_.inputs : config_.outputs;
    if (info->channel < 0 || info->channel >= count)
        return refuse(line, vh::ASE_InvalidParameter,
                      "no channel " + channelName(input, info->channel));
    info->isActive = 0;
    // channels_ holds what createBuffers accepted, so before that call and after disposeBuffers no
    // channel is active.
    for (const Channel& c : channels_)
        if (c.input == input && c.index == info->channel) info->isActive = 1;
    info->channelGroup = 0;
    info->type = input ? config_.inputTypes[static_cast<size_t>(info->channel)]
                       : config_.outputTypes[static_cast<size_t>(info->channel)];
    std::memset(info->name, 0, sizeof info->name);
    copyText(info->name, sizeof info->name,
             (input ? "In " : "Out ") + std::to_string(info->channel + 1));
    log(line.arg("type", info->type).result(0));
    return vh::ASE_OK;
}

// Builds everything in locals and moves it into the members at the end, so a refused call leaves
// the device unprepared and the host's infos unwritten. Opening the capture file is the last step
// that can refuse. A new step that may fail belongs before it, or has to close the file again.
int32_t Device::createBuffers(vh::asioBufferInfo* infos, int32_t count, int32_t frames,
                              vh::asioCallbacks* callbacks) {
    std::lock_guard<std::recursive_mutex> lock(control_);
    LogLine line(id_, "createBuffers");
    line.arg("count", count).arg("frames", frames);
    if (auto refused = refusedOnEntry(line, "createBuffers")) return *refused;
    if (prepared_) return refuse(line, vh::ASE_InvalidMode, "buffers already created");
    if (infos == nullptr || callbacks == nullptr || count <= 0)
        return refuse(line, vh::ASE_InvalidParameter, "createBuffers: no channels or callbacks");
    // Added in 64 bits so that large channel counts cannot overflow. The limit also bounds the
    // allocation and the pairwise search for duplicates below.
    if (static_cast<int64_t>(count) > int64_t{config_.inputs} + config_.outputs)
        return refuse(line, vh::ASE_InvalidParameter,
                      "createBuffers: more channels than the device has");
    if (frames <= 0 || frames > kMaxFrames ||
        (config_.strictBufferSize && !sizeSupported(config_, frames)))
        return refuse(line, vh::ASE_InvalidMode,
                      "buffer size " + std::to_string(frames) + " not supported");

    // Channels: in range, each at most once.
    std::vector<Channel> channels(static_cast<size_t>(count));
    int64_t bytes = 0;
    for (int32_t i = 0; i < count; ++i) {
        Channel& c = channels[static_cast<size_t>(i)];
        c.input = infos[i].IsInput != 0;
        c.index = infos[i].ChannelNum;
        const int32_t available = c.input ? config_.inputs : config_.outputs;
        if (c.index < 0 || c.index >= available)
            return refuse(line, vh::ASE_InvalidParameter,
                          "createBuffers: no channel " + channelName(c.input, c.index));
        for (int32_t j = 0; j < i; ++j)
            if (channels[static_cast<size_t>(j)].input == c.input &&
                channels[static_cast<size_t>(j)].index == c.index)
                return refuse(line, vh::ASE_InvalidParameter,
                              "createBuffers: " + channelName(c.input, c.index) + " given twice");
        c.type = c.input ? config_.inputTypes[static_cast<size_t>(c.index)]
                         : config_.outputTypes[static_cast<size_t>(c.index)];
        c.null = std::find(config_.nullBuffers.begin(), config_.nullBuffers.end(),
                           ChannelRef{c.input, c.index}) != config_.nullBuffers.end();
        // Two halves per channel. Channels configured to get null buffers are counted too,
        // although they take no storage.
        bytes += int64_t{2} * frames * storageBytes(c.type);
    }
    if (bytes > kMaxBufferBytes) return refuse(line, vh::ASE_NoMemory, "buffers too large");

    // Which buffer switch to call.
    bool timeInfo = false;
    if (config_.callbacks == CallbackMode::TimeInfo) {
        timeInfo = true;
    } else if (config_.callbacks == CallbackMode::Auto && callbacks->AsioMessage != nullptr) {
        // Asks in two steps: whether the host knows the selector, then whether it wants time info.
        // An answer other than 1 to either leaves the plain callback chosen.
        int32_t supported = callbacks->AsioMessage(vh::kAsioSelectorSupported,
                                                   vh::kAsioSupportsTimeInfo, nullptr, nullptr);
        log(LogLine(id_, ">asioMessage")
                .arg("selector", vh::kAsioSelectorSupported)
                .arg("value", vh::kAsioSupportsTimeInfo)
                .result(supported));
        if (supported == 1) {
            int32_t answer = callbacks->AsioMessage(vh::kAsioSupportsTimeInfo, 0, nullptr, nullptr);
            log(LogLine(id_, ">asioMessage")
                    .arg("selector", vh::kAsioSupportsTimeInfo)
                    .arg("value", 0)
                    .result(answer));
            timeInfo = answer == 1 && callbacks->BufferSwitchTimeInfo != nullptr;
        }
    }
    // In auto mode a host that supplies no plain callback gets the time-info one, whatever it
    // answered.
    if (config_.callbacks == CallbackMode::Auto && !timeInfo && callbacks->BufferSwitch == nullptr)
        timeInfo = true;
    // deliver calls the chosen pointer without a test of its own, so a null one has to be refused
    // here.
    if (timeInfo ? callbacks->BufferSwitchTimeInfo == nullptr : callbacks->BufferSwitch == nullptr)
        return refuse(line, vh::ASE_InvalidParameter,
                      "createBuffers: the callback to call is null");

    // Inputs: what each channel carries.
    std::vector<std::unique_ptr<SignalSource>> sources(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        if (!channels[i].input) continue;
        vh::Result<SignalSource> s =
            SignalSource::make(config_.inputSignals[static_cast<size_t>(channels[i].index)], rate_);
        if (!s.ok())
            return refuse(line, vh::ASE_HWMalfunction,
                          "input " + std::to_string(channels[i].index) + ": " + s.error());
        sources[i] = std::make_unique<SignalSource>(std::move(s.value()));
    }

    // Storage for both halves of every channel the host gets an address for.
    for (Channel& c : channels) {
        if (c.null) continue;
        const size_t halfBytes =
            static_cast<size_t>(frames) * static_cast<size_t>(storageBytes(c.type));
        // Rounds up to whole 64-bit words, which keeps the start aligned for 8-byte samples: 3
        // frames of 3 bytes need 18 bytes and get 24. The trailing parentheses zero both halves,
        // and nothrow turns a failed allocation into a refusal.
        c.storage.reset(new (std::nothrow) uint64_t[(2 * halfBytes + 7) / 8]());
        if (!c.storage) return refuse(line, vh::ASE_NoMemory, "out of memory for buffers");
        c.half[0] = reinterpret_cast<unsigned char*>(c.storage.get());
        c.half[1] = c.half[0] + halfBytes;
    }

    // Capture: one channel per device output, for the whole run.
    if (!config_.capturePath.empty() && config_.outputs > 0) {
        std::string path = expand(config_.capturePath, nextRun++, id_);
        std::string error = capture_.open(path, config_.outputs, rate_);
        if (!error.empty()) return refuse(line, vh::ASE_HWMalfunction, "capture: " + error);
        line.text("capture", path);
    }

    std::string list;
    for (int32_t i = 0; i < count; ++i) {
        Channel& c = channels[static_cast<size_t>(i)];
        infos[i].Buffer0 = reinterpret_cast<uintptr_t>(c.half[0]);
        infos[i].Buffer1 = reinterpret_cast<uintptr_t>(c.half[1]);
        list += (i ? "," : "") + channelName(c.input, c.index) + (c.null ? "(null)" : "");
    }
    // Moving the vector leaves the sample storage where it is, so the addresses just given to the
    // host stay valid.
    channels_ = std::move(channels);
    sources_ = std::move(sources);
    frames_ = frames;
    // Keeps the host's pointer, not a copy, so the host must leave the struct in place until the
    // buffers are disposed.
    callbacks_ = callbacks;
    useTimeInfo_ = timeInfo;
    scratch_.assign(static_cast<size_t>(frames), 0.0);
    // Interleaved room for each output of the device, including those the host did not ask for.
    captureFrames_.assign(static_cast<size_t>(frames) * static_cast<size_t>(config_.outputs), 0.0);
    // Counted from createBuffers, not from start: a stop and a new start go on with the numbering,
    // the sample position and the use of maxBuffers.
    delivered_.store(0);
    dropped_ = 0;
    samplePosition_.store(0);
    framesSinceFlush_ = 0;
    prepared_ = true;
    log(line.word("channels=" + list)
            .word(timeInfo ? "callback=timeinfo" : "callback=switch")
            .result(0));
    return vh::ASE_OK;
}

int32_t Device::start() {
    std::unique_lock<std::recursive_mutex> lock(control_);
    LogLine line(id_, "start");
    if (auto refused = refusedOnEntry(line, "start")) return *refused;
    if (!prepared_) return refuse(line, vh::ASE_InvalidMode, "start before createBuffers");
    if (started_) {
        log(line.word("already").result(0));
        return vh::ASE_OK;
    }

    // A thread still delivering after an earlier stop ends first.
    lock.unlock();
    // control_ is released for the join because a lingering callback may call a method that takes
    // it, and both threads would then wait for each other. Another call can get in meanwhile,
    // hence the repeated checks afterwards.
    joinThread();
    lock.lock();
    if (!prepared_) return refuse(line, vh::ASE_InvalidMode, "buffers disposed meanwhile");
    if (started_) {
        log(line.word("already").result(0));
        return vh::ASE_OK;
    }
    {
        // Reset only after the join: a thread still winding down would see stopRequested_ cleared
        // and carry on.
        std::lock_guard<std::mutex> wake(wakeMutex_);
        stopRequested_ = false;
        afterStopLeft_ = 0;
        threadDone_ = false;
    }
    // Each run begins with half 0 and times its callbacks from a new t0.
    sinceStart_.store(0);
    started_ = true;
    streaming_.store(true);
    const Clock::time_point t0 = Clock::now();
    const int64_t early = config_.callbacksInStart;
    if (early > 0 && config_.callbacksInStartOnCaller) {
        // Callbacks from inside start, on the host's own thread.
        for (int64_t i = 0; i < early && started_; ++i) {
            if (config_.maxBuffers > 0 && delivered_.load() >= config_.maxBuffers) break;
            capture(deliver());
        }
        if (!started_) {
            // The host stopped the device from one of those callbacks.
            std::lock_guard<std::mutex> wake(wakeMutex_);
            threadDone_ = true;
            log(line.word("stopped-in-callback").result(0));
            return vh::ASE_OK;
        }
    }
    // The thread carries on from sinceStart_. After two early callbacks its first one is number 3
    // of the run, due three periods after t0.
    thread_ = std::thread(&Device::threadMain, this, t0);
    if (early > 0 && !config_.callbacksInStartOnCaller) {
        // Callbacks from the driver's thread before start returns.
        lock.unlock();
        std::unique_lock<std::mutex> wake(wakeMutex_);
        // control_ is free during this wait so that the callbacks can call into the device. The
        // other two conditions prevent a wait without end: with 5 early callbacks but a limit of 3
        // buffers, start returns after the third.
        wake_.wait(wake, [&] {
            return threadDone_ || sinceStart_.load() >= early ||
                   (config_.maxBuffers > 0 && delivered_.load() >= config_.maxBuffers);
        });
        // Released before control_ is taken again. haltStreaming locks wakeMutex_ while control_
        // is held, so the opposite order here could deadlock.
        wake.unlock();
        lock.lock();
    }
    log(line.result(0));
    return vh::ASE_OK;
}

// Tells the thread to end but does not join it; the caller holds control_. With wait true no
// further callback is due, otherwise callbacksAfterStop of them still follow.
void Device::haltStreaming(bool wait) {
    {
        // The flags change under the mutex so that the thread cannot test them, miss the change
        // and then sleep through the notification.
        std::lock_guard<std::mutex> wake(wakeMutex_);
        stopRequested_ = true;
        afterStopLeft_ = wait ? 0 : config_.callbacksAfterStop;
    }
    wake_.notify_all();
    started_ = false;
    // When callbacks are to linger, streaming_ stays true until threadMain ends, so
    // getSamplePosition keeps answering them.
    if (wait) streaming_.store(false);
}

int32_t Device::stop() {
    std::unique_lock<std::recursive_mutex> lock(control_);
    LogLine line(id_, "stop");
    int32_t code = 0;
    // The fault alters only the answer: the device really stops, and the error is returned at the
    // end.
    const bool injected = failing("stop", code);
    if (started_) {
        if (config_.stopDelayMs > 0) {
            // A slow device: callbacks go on while it winds down.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(config_.stopDelayMs));
            lock.lock();
        }
        // The lock was free during the delay, so another call may have stopped the device already.
        if (started_) {
            // With callbacksAfterStop at 3, stop returns without joining and the thread delivers
            // up to three more callbacks, logged as late. A stop from the callback thread itself
            // ends without extras.
            const bool lingering = config_.callbacksAfterStop > 0 && !onDriverThread();
            haltStreaming(!lingering);
            if (lingering) {
                line.arg("callbacksAfter", config_.callbacksAfterStop);
            } else {
                lock.unlock();
                joinThread();
                lock.lock();
            }
        }
    }
    if (injected) return refuse(line, code, "stop failed");
    log(line.result(0));
    return vh::ASE_OK;
}

int32_t Device::disposeBuffers() {
    std::unique_lock<std::recursive_mutex> lock(control_);
    LogLine line(id_, "disposeBuffers");
    // The thread cannot join itself, and deliver goes on using the channels after the callback
    // returns.
    if (onDriverThread())
        return refuse(line, vh::ASE_InvalidMode, "disposeBuffers from the callback thread");
    int32_t code = 0;
    // As in stop, the work is done first and the injected error returned afterwards, so the
    // buffers are gone even though the call reports failure.
    const bool injected = failing("disposeBuffers", code);
    if (!prepared_) {
        if (injected) return refuse(line, code, "disposeBuffers failed");
        return refuse(line, vh::ASE_InvalidMode, "no buffers");
    }
    // Drops after-stop callbacks for a device that is still running. If stop came earlier, those
    // it left due are delivered before the join below returns.
    if (started_) haltStreaming(true);
    // Nothing is freed before the driver's thread has ended, lingering
    // callbacks after stop included.
    lock.unlock();
    joinThread();
    lock.lock();
    // Tested again because another thread may have disposed the buffers while the lock was free.
    if (prepared_) freeBuffers();
    if (injected) return refuse(line, code, "disposeBuffers failed");
    log(line.result(0));
    return vh::ASE_OK;
}

int32_t Device::controlPanel() {
    LogLine line(id_, "controlPanel");
    int32_t code;
    if (failing("controlPanel", code)) return refuse(line, code, "controlPanel failed");
    log(line.result(0)); // nothing to show
    return vh::ASE_OK;
}

int32_t Device::future(int32_t selector, void* option) {
    LogLine line(id_, "future");
    line.arg("selector", selector).ptr("option", option);
    int32_t code;
    if (failing("future", code)) return refuse(line, code, "future failed");
    // No optional feature is offered.
    log(line.result(vh::ASE_InvalidParameter));
    return vh::ASE_InvalidParameter;
}

// Takes no control_, since it comes from within callbacks. An injected failure leaves
// outputReadySeen_ unset, so in real time the buffer waits for its deadline and counts as late. It
// also leaves the getErrorMessage text alone.
int32_t Device::outputReady() {
    // 0 when the host calls outside a buffer callback.
    const int64_t buffer = inCallback_.load();
    int32_t code;
    if (failing("outputReady", code)) {
        if (config_.logCallbacks)
            log(LogLine(id_, "outputReady").arg("buffer", buffer).result(code));
        return code;
    }
    outputReadySeen_.store(true);
    // The empty lock makes sure the thread is either already asleep or yet to test the flag, so
    // the notification cannot fall in between and be lost. In fast pacing no thread waits for this
    // flag.
    if (config_.pacing == Pacing::RealTime) {
        { std::lock_guard<std::mutex> wake(wakeMutex_); }
        wake_.notify_all();
    }
    if (config_.logCallbacks) log(LogLine(id_, "outputReady").arg("buffer", buffer).result(0));
    return vh::ASE_OK;
}

// --- teardown --------------------------------------------------------------------

void Device::joinThread() {
    // Callers must not hold control_, which callbacks may need in order to finish. On the driver's
    // own thread it does nothing, as a thread cannot join itself.
    if (thread_.joinable() && !onDriverThread()) thread_.join();
}

// Needs control_ held and no other thread using the buffers. initialized_ stays set, so the host
// can call createBuffers again without a new init.
void Device::freeBuffers() {
    capture_.close();
    channels_.clear();
    sources_.clear();
    callbacks_ = nullptr;
    frames_ = 0;
    prepared_ = false;
}

void Device::teardown() {
    std::unique_lock<std::recursive_mutex> lock(control_);
    if (started_) haltStreaming(true);
    if (onDriverThread()) {
        // Deleted by the driver's own thread, which ends right after.
        thread_.detach();
    } else {
        // Callbacks still due after a stop are delivered before the end, as
        // disposeBuffers would let them.
        {
            std::lock_guard<std::mutex> wake(wakeMutex_);
            stopRequested_ = true;
        }
        wake_.notify_all();
        lock.unlock();
        joinThread();
        lock.lock();
    }
    if (prepared_) freeBuffers();
}

// --- the callback side -----------------------------------------------------------

Device::Clock::time_point Device::deadline(Clock::time_point t0, int64_t n) const {
    // Computed from t0 each time so that rounding does not add up. With 256 frames at 48000 a
    // period is 5333333.33 ns: three periods give exactly 16000000 ns, where three rounded ones
    // would give 15999999.
    double ns = static_cast<double>(n) * static_cast<double>(frames_) * 1e9 / rate_;
    return t0 + std::chrono::nanoseconds(vh::roundToInt64(ns));
}

// Makes one callback from start to end and returns the half it used, which the caller passes on to
// capture. It runs on the driver's thread, or on the host's own for early callbacks in start.
int32_t Device::deliver(bool late) {
    const int64_t k = delivered_.load();
    const int64_t sinceStart = sinceStart_.load();
    // Alternates from the start of the run, while k goes on counting across restarts.
    const int32_t half = static_cast<int32_t>(sinceStart % 2);
    const int64_t number = k + 1; // callbacks count from 1
    if (config_.skipEvery > 0 && number % config_.skipEvery == 0) {
        // A buffer lost before this callback: its input is never seen, and
        // the capture keeps its place in time with a silent buffer.
        ++dropped_;
        if (config_.outputs > 0 && capture_.isOpen()) {
            std::fill(captureFrames_.begin(), captureFrames_.end(), 0.0);
            capture_.write(captureFrames_.data(), frames_);
        }
    }
    // Dropped buffers move the position on. With 256 frames and skipEvery 4, the fourth callback
    // begins at (3 + 1) * 256 = 1024 instead of 768, and the inputs are rendered from there.
    const int64_t first = (k + dropped_) * frames_;

    for (size_t i = 0; i < channels_.size(); ++i) {
        Channel& c = channels_[i];
        if (!c.input || c.null) continue;
        sources_[i]->render(scratch_.data(), first, frames_);
        encodeSamples(c.half[half], c.type, scratch_.data(), frames_);
    }
    // Stored before the host is called, so getSamplePosition from inside the callback agrees with
    // the time info passed along with it.
    samplePosition_.store(first);
    systemTimeNs_.store(monotonicNs());
    // The first buffer of an object made after the device asked its host to
    // rebuild: how long the host took, from the message to this buffer.
    if (k == 0)
        if (std::optional<int64_t> asked = settings_->takeRestartAsked())
            log(LogLine(id_, "rebuilt")
                    .arg("frames", frames_)
                    .arg("us", (systemTimeNs_.load() - *asked) / 1000));

    for (const MessagePlan& m : config_.messages) {
        if (std::find(m.at.begin(), m.at.end(), number) == m.at.end()) continue;
        // Asked after the number test, so that only a message actually due is put to firstSending.
        if (config_.messagesOnce && !settings_->firstSending(m.selector, number)) continue;
        if (m.selector == kRateChangePlan) {
            const double rate = config_.rateChangeValue.value_or(rate_);
            // Goes to settings_ and not to rate_: this object keeps its clock, and settled applies
            // the new rate to the next object. It is stored before the host is told, in case the
            // host rebuilds during the call.
            settings_->setRate(rate);
            settings_->restartAsked(monotonicNs());
            if (callbacks_->SampleRateDidChange != nullptr) callbacks_->SampleRateDidChange(rate);
            log(LogLine(id_, ">sampleRateDidChange").real("rate", rate).arg("buffer", number));
            continue;
        }
        if (m.selector == vh::kAsioBufferSizeChange && m.value) settings_->setBufferSize(*m.value);
        if (m.selector == vh::kAsioResetRequest || m.selector == vh::kAsioBufferSizeChange)
            settings_->restartAsked(monotonicNs());
        // getLatencies reads these from settings_ directly, so a host that asks from within the
        // message already gets the new values.
        if (m.selector == vh::kAsioLatenciesChanged && config_.latencyChangeValue)
            settings_->setLatencies(config_.latencyChangeValue->first,
                                    config_.latencyChangeValue->second);
        // A buffer-size change planned without a size announces the current one; other messages
        // send 0.
        const int32_t value =
            m.value.value_or(m.selector == vh::kAsioBufferSizeChange ? frames_ : 0);
        int32_t answer = 0;
        if (callbacks_->AsioMessage != nullptr)
            answer = callbacks_->AsioMessage(m.selector, value, nullptr, nullptr);
        log(LogLine(id_, ">asioMessage")
                .arg("selector", m.selector)
                .arg("value", value)
                .arg("buffer", number)
                .result(answer));
    }

    // The first callbacks of each run print from the callback thread; more
    // would only flood whoever reads the process's standard error.
    if (config_.printStdout && sinceStart < 16)
        os::printStdout("callback " + std::to_string(number));

    // The fault alters just the index passed to the host. The inputs were written to half, and
    // half is what deliver returns.
    const int32_t index = config_.index2Every > 0 && number % config_.index2Every == 0 ? 2 : half;
    // Cleared ahead of the callback, because the host may call outputReady from inside it.
    outputReadySeen_.store(false);
    inCallback_.store(number);
    if (useTimeInfo_) {
        if (config_.logCallbacks)
            log(LogLine(id_, ">bufferSwitchTimeInfo")
                    .arg("buffer", number)
                    .arg("index", index)
                    .word(late ? "late" : ""));
        // Starts from a blank block each time, so nothing the host wrote into the last one carries
        // over.
        timeInfo_ = TimeInfoBlock{};
        vh::asioTimeInfo& t = timeInfo_.info;
        t.speed = 1.0;
        split64(systemTimeNs_.load(), t.systemTimeHi, t.systemTimeLo);
        split64(first, t.samplePositionHi, t.samplePositionLo);
        t.sampleRate = rate_;
        t.flags = kTimeInfoValid;
        callbacks_->BufferSwitchTimeInfo(&timeInfo_, index, kASIOTrue);
    } else {
        if (config_.logCallbacks)
            log(LogLine(id_, ">bufferSwitch")
                    .arg("buffer", number)
                    .arg("index", index)
                    .word(late ? "late" : ""));
        callbacks_->BufferSwitch(index, kASIOTrue);
    }
    inCallback_.store(0);
    // Counted after the host has returned, so a start waiting for early callbacks sees finished
    // ones only.
    delivered_.store(k + 1);
    sinceStart_.store(sinceStart + 1);
    return half;
}

// Records the outputs of one half and then blanks them. Called after deliver, with the half it
// returned.
void Device::capture(int32_t half) {
    const int32_t outputs = config_.outputs;
    if (outputs > 0 && capture_.isOpen()) {
        // Outputs the host did not take, and those with null buffers, stay at zero in the file.
        std::fill(captureFrames_.begin(), captureFrames_.end(), 0.0);
        for (const Channel& c : channels_) {
            if (c.input || c.null) continue;
            // Decoded samples go to f * outputs + index, where index is the device's channel
            // number and not the place in the host's list. With 2 outputs, frame 3 of channel 1
            // lands at 7.
            decodeSamples(c.half[half], c.type, scratch_.data(), frames_);
            for (int32_t f = 0; f < frames_; ++f)
                captureFrames_[static_cast<size_t>(f) * static_cast<size_t>(outputs) +
                               static_cast<size_t>(c.index)] = scratch_[static_cast<size_t>(f)];
        }
        capture_.write(captureFrames_.data(), frames_);
        // Brought up to date about once a second, for readers during a run.
        framesSinceFlush_ += frames_;
        // At 48000 and 256 frames this flushes after 188 buffers, which make 48128 frames.
        if (static_cast<double>(framesSinceFlush_) >= rate_) {
            capture_.flush();
            framesSinceFlush_ = 0;
        }
    }
    // A half the host leaves unwritten next time reads as silence.
    for (Channel& c : channels_)
        if (!c.input && !c.null)
            std::memset(c.half[half], 0,
                        static_cast<size_t>(frames_) * static_cast<size_t>(storageBytes(c.type)));
}

void Device::threadMain(Clock::time_point t0) {
    // Set before the first callback so that release, stop and disposeBuffers recognise calls made
    // from inside one.
    threadId_.store(std::this_thread::get_id());
    const bool realTime = config_.pacing == Pacing::RealTime;
    // Reads flags guarded by wakeMutex_, so it may be called only with that mutex held.
    auto finished = [&] { return stopRequested_ && afterStopLeft_ <= 0; };
    // In real time: callbacks that began a period or more after their time
    // (this thread was held up), and buffers whose outputReady had not come
    // by the time their output went out (the host was late).
    int64_t behind = 0, lateOutputs = 0, paced = 0;
    const Clock::duration period = deadline(t0, 1) - deadline(t0, 0);
    for (;;) {
        if (config_.maxBuffers > 0 && delivered_.load() >= config_.maxBuffers) {
            // The buffer limit: the device goes quiet until it is stopped.
            capture_.flush();
            log(LogLine(id_, "limit").arg("buffers", delivered_.load()));
            std::unique_lock<std::mutex> wake(wakeMutex_);
            // A start waiting for more early callbacks than the limit allows is woken here.
            wake_.notify_all();
            // Waits for the stop itself and then leaves the loop, so no after-stop callbacks
            // follow once the limit is reached.
            wake_.wait(wake, [&] { return stopRequested_; });
            break;
        }
        // Callback n comes once its input half has been recorded: one period
        // after start for the first.
        const int64_t n = sinceStart_.load();
        bool late = false; // a callback after stop returned
        {
            std::unique_lock<std::mutex> wake(wakeMutex_);
            // A stop with callbacks left over does not cut this wait short, so those keep the
            // normal pace. In fast pacing the wait is skipped.
            if (realTime) wake_.wait_until(wake, deadline(t0, n + 1), finished);
            // With a 5.33 ms period, the first callback is due at 5.33 ms and counts as behind
            // when it begins at about 10.67 ms or later.
            if (realTime && !stopRequested_ && Clock::now() - deadline(t0, n + 1) >= period)
                ++behind;
            if (stopRequested_) {
                if (afterStopLeft_ <= 0) break;
                // Taken off before the delivery: with 2 left, two more rounds deliver and the
                // third leaves the loop.
                --afterStopLeft_;
                late = true;
            }
        }
        const int32_t half = deliver(late);
        {
            std::unique_lock<std::mutex> wake(wakeMutex_);
            wake_.notify_all(); // start may be waiting for early callbacks
            // The host released the object during the callback, so the last output half is not
            // captured and the thread goes on to the deletion.
            if (deleteFromThread_) break;
            // The output half goes out once the host said it is ready, or at
            // the next period.
            if (realTime) {
                // The limit is the time of the next callback. Without outputReady the output is
                // read only then, so a host that fills its buffer after returning still has the
                // rest of the period.
                wake_.wait_until(wake, deadline(t0, n + 2),
                                 [&] { return outputReadySeen_.load() || finished(); });
                // Callbacks after a stop and waits cut short by one would distort the count, so
                // they are left out.
                if (!late && !finished()) {
                    ++paced;
                    if (!outputReadySeen_.load()) ++lateOutputs;
                }
            }
        }
        capture(half);
    }
    if (realTime)
        log(LogLine(id_, "paced")
                .arg("buffers", paced)
                .arg("late", lateOutputs)
                .arg("behind", behind));
    // For a stop that let callbacks linger, this is where getSamplePosition begins to refuse and
    // setSampleRate is free again.
    streaming_.store(false);
    bool selfDelete;
    {
        std::lock_guard<std::mutex> wake(wakeMutex_);
        threadDone_ = true;
        // Copied under the lock. When it is set, threadId_ keeps its value, so teardown recognises
        // this thread and detaches it instead of trying to join.
        selfDelete = deleteFromThread_;
        // A later thread of the host may get this id again.
        if (!selfDelete) threadId_.store(std::thread::id());
    }
    // Comes before the deletion, because the condition variable is itself part of the object.
    wake_.notify_all();
    if (selfDelete) delete this;
    // Nothing of the object may be touched from here on.
}

} // namespace simdriver
