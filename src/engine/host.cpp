/*
 * Turns the command thread's requests into calls on the engine's components and turns their
 * outcomes into a Status, a refused position or a key=value line. Requests that can be refused are
 * checked first, and a trigger table, binding or take is completely built on this side before it
 * is handed over, so a refusal leaves the current one in place. Clips come from the cache, while
 * the sample rate and buffer layout come from the session, so PLAY, RECORD and CLOCK first require
 * a running cycle.
 */
#include "engine/host.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "playback/bindings.hpp"
#include "protocol/fields.hpp"
#include "triggers/trigger_spec.hpp"

namespace vh {

std::atomic<host*> globalHost{nullptr};

namespace {
// The callback has not taken the queued voice changes for 100 ms.
constexpr const char* kAudioBlocked = "moteur audio bloqué";
} // namespace

host::host() {
    callbacks.BufferSwitch = &bufferSwitchCB;
    callbacks.SampleRateDidChange = &sampleRateDidChangeCB;
    callbacks.AsioMessage = &asioMessageCB;
    callbacks.BufferSwitchTimeInfo = &bufferSwitchTimeInfoCB;
    recorder.setFailureWake(&commandWake); // the failed take is reclaimed between requests
}

// The run is stopped first, while the components it uses still exist. The exchange clears the
// global pointer only if it still names this object, so destroying another host leaves it alone.
// It needs the local copy because a failed exchange overwrites its expected value.
host::~host() {
    stop();
    host* self = this;
    globalHost.compare_exchange_strong(self, nullptr);
}

// The object is fully constructed before the release store, so a thread that loads the pointer
// with acquire sees its callback table and components ready. The caller gets a raw pointer; a
// second call redirects the global pointer without deleting the earlier host.
host* newHost() {
    auto* h = new host();
    globalHost.store(h, std::memory_order_release);
    return h;
}

int64_t host::voiceCount() const {
    return mixer.voiceCount();
}

std::string host::state() {
    const SessionFigures& s = session.figures();
    // Before any driver object has been created the line carries device=-1 and an empty name.
    int64_t device = s.driver ? s.driver->ID : -1;
    std::string deviceName = s.driver ? percentEncode(s.driver->Name) : std::string();
    int isRunning = cycle.running() ? 1 : 0;
    // Each counter is read on its own while cycles may be running, so the figures of one line can
    // be a buffer apart.
    int64_t cb = cycle.callbacks();
    int64_t xr = xruns.load();
    int64_t err = cycle.errors();
    int64_t nvoices = voiceCount();

    // The name has no fixed length, so it stays out of the bounded buffers: head ends at
    // "deviceName=" and tail starts with ";", and the string is put between them. A long name
    // therefore cannot cut off the keys that follow it.
    char head[512];
    std::snprintf(head, sizeof head,
                  "running=%d;sampleRate=%" PRId64 ";requestedBuffer=%" PRId64
                  ";actualBuffer=%" PRId64 ";channels=%" PRId64 ";outputChannels=%" PRId64
                  ";firstOutputChannel=%" PRId64 ";device=%" PRId64 ";deviceName=",
                  isRunning, s.sampleRate, s.requestedBuffer, s.actualBuffer, s.inputChannels,
                  s.outputChannels, s.firstOutputChannel, device);
    char tail[512];
    std::snprintf(tail, sizeof tail,
                  ";latencyFrames=%" PRId32 ";outputLatencyFrames=%" PRId32 ";minBuffer=%" PRId32
                  ";maxBuffer=%" PRId32 ";preferredBuffer=%" PRId32 ";granularity=%" PRId32
                  ";callbacks=%" PRId64 ";xruns=%" PRId64 ";errors=%" PRId64 ";voices=%" PRId64,
                  s.inputLatency, s.outputLatency, s.minBuffer, s.maxBuffer, s.preferredBuffer,
                  s.granularity, cb, xr, err, nvoices);
    // Keys added later go after the ones parents already read by position:
    // the stream's clock, the crosstalk drops per position (1 to 8), the
    // driver's resync requests.
    char added[160];
    std::snprintf(added, sizeof added, ";frame=%" PRId64 ";skipped=%" PRId64 ";late=%" PRId64,
                  timeline.read().frame, timeline.skipped(), mixer.lateStarts());
    std::string drops = ";crosstalk=";
    for (size_t i = 0; i < kTriggerSlots; ++i) {
        if (i > 0) drops.push_back(',');
        drops += std::to_string(triggers.results().crosstalkDrops(static_cast<int>(i)));
    }
    char resynced[48];
    std::snprintf(resynced, sizeof resynced, ";resyncs=%" PRId64, resyncs.load());
    // The recording's keys only once a take was made: a parent that never
    // records sees the line it always saw.
    char recorded[80] = "";
    if (recorder.everRecorded())
        std::snprintf(recorded, sizeof recorded, ";recording=%d;recordDropped=%" PRId64,
                      recorder.recording() ? 1 : 0, recorder.dropped());
    return std::string(head) + deviceName + tail + added + drops + resynced + recorded;
}

// The table is parsed in full before anything changes. Filters are set up for the session's rate
// while the table is still private to this thread, since publish() gives it away.
int64_t host::setTriggers(std::string_view spec) {
    TriggerSpec read = readTriggerSpec(spec);
    if (read.refused != 0) return read.refused;
    // The rate is written only by this thread.
    for (trigger& t : read.table) t.setupForRate(session.figures().sampleRate);
    triggers.publish(std::move(read.table));
    return 0;
}

// Only the load matters here: the clip pointer is dropped and a failure is passed on.
Status host::preload(const std::string& path) {
    Result<const waveClip*> clip = clips.get(path);
    if (!clip.ok()) return Status::failure(clip);
    return {};
}

Status host::play(const std::string& id, const std::string& path, double gain, int64_t frame) {
    if (!cycle.running()) return Status::failure("ASIO natif non démarré");
    Result<const waveClip*> clip = clips.get(path);
    if (!clip.ok()) return Status::failure(clip);
    // The clip step is worked out from the clip and the session's current rate, so it holds for
    // this run's rate.
    switch (mixer.start(id, clip.value(), clipStep(*clip.value(), session.figures().sampleRate),
                        gain, frame)) {
    case Mixer::StartResult::Queued:
        return {};
    case Mixer::StartResult::WaitingFull:
        return Status::failure("table des voix pleine");
    case Mixer::StartResult::Blocked:
        break;
    }
    return Status::failure(kAudioBlocked);
}

namespace {
std::string recordPayload(const std::string& path, int64_t first, int64_t channels) {
    return "path=" + percentEncode(path) + ";first=" + std::to_string(first) +
           ";channels=" + std::to_string(channels);
}
} // namespace

// An empty path is handled before the running check, so a take can still be ended once cycles have
// stopped. For a new take, everything is validated and resolved to table entries before the
// recorder prepares it, and arming comes last.
Result<std::string> host::record(const std::string& path, std::string_view sources,
                                 std::string_view format, int64_t startFrame) {
    using R = Result<std::string>;
    if (path.empty()) {
        const Recorder::Ended ended = recorder.end();
        return recordPayload(ended.path, ended.first, ended.channels);
    }
    if (!cycle.running()) return R::failure("ASIO natif non démarré");
    // Reclaiming comes before the busy test so that a take which has already failed does not block
    // the next one.
    recorder.reclaim();
    if (recorder.busy()) return R::failure("enregistrement déjà en cours");
    const BufferTable* table = session.table();
    if (table == nullptr) return R::failure("ASIO natif non démarré");

    TakeSpec spec;
    spec.path = path;
    spec.sources = std::string(sources);
    if (!readSampleFormat(format, spec.format)) return R::failure("format d'échantillon invalide");
    std::vector<SourceName> names;
    if (!readSources(sources, names)) return R::failure("source d'enregistrement invalide");
    // Inputs are numbered as TRIGGERS numbers them: the cycle's arrays.
    InputFrames opened;
    opened.firstChannel = table->firstChannel;
    // The count is held to the shortest of the three, so an input index cannot pass the end of
    // either array: 4 inputs with 6 buffers and 6 types give 4, but with only 3 types they give 3.
    opened.count = std::min<int64_t>(
        table->inputChannels,
        static_cast<int64_t>(std::min(table->buffers.size(), table->sampleTypes.size())));
    for (const SourceName& n : names) {
        // The mix takes two channels, so "1,2,mix" makes a take of four: two inputs, then mix 0
        // and mix 1.
        if (n.mix) {
            spec.channels.push_back({true, 0});
            spec.channels.push_back({true, 1});
            continue;
        }
        const int64_t k = opened.indexOf(n.input);
        if (k < 0) return R::failure("source d'enregistrement invalide");
        spec.channels.push_back({false, k});
    }
    // The driver's buffer of each channel, copied as it is by the cycle.
    for (ChannelSource& c : spec.channels) {
        // Outputs follow inputs in the table. With 2 inputs and 2 outputs, mix 0 and mix 1 are
        // entries 2 and 3; with a single output, mix 1 has no buffer and gets -1.
        c.entry = c.mix ? (c.index < table->outputChannels ? table->inputChannels + c.index : -1)
                        : c.index;
        // An entry without a sample type also becomes -1, which keeps the lookup below within the
        // array.
        if (c.entry >= static_cast<int64_t>(table->sampleTypes.size())) c.entry = -1;
        if (c.entry >= 0) c.sampleType = table->sampleTypes[static_cast<size_t>(c.entry)];
    }
    spec.sampleRate = session.figures().sampleRate;
    spec.blockFrames = table->frames;
    spec.startFrame = startFrame;
    Status made = recorder.prepare(spec);
    if (!made.ok()) return R::failure(made.error());
    // A cycle takes the take within a few buffers; a driver that stopped
    // calling back gets the voice commands' answer.
    const int64_t first = recorder.arm(1'000'000'000);
    // A negative frame means the take was not picked up; otherwise it is the take's actual first
    // frame, which the answer reports in place of the requested one.
    if (first < 0) return R::failure(kAudioBlocked);
    return recordPayload(path, first, static_cast<int64_t>(spec.channels.size()));
}

Result<std::string> host::clock() const {
    if (!cycle.running()) return Result<std::string>::failure("ASIO natif non démarré");
    // Frame and time come from one reading, so they describe the same buffer.
    const Timeline::Reading now = timeline.read();
    char text[160];
    std::snprintf(text, sizeof text,
                  "frame=%" PRId64 ";time=%" PRId64 ";rate=%" PRId64 ";buffer=%" PRId64, now.frame,
                  now.micros, session.figures().sampleRate, session.figures().actualBuffer);
    return std::string(text);
}

void host::setTimeline(bool on) {
    // Relaxed is enough for the flag itself, as no other data is handed over with it.
    reporter.timeline.store(on, std::memory_order_relaxed);
}

Status host::bind(int64_t position, const std::string& id, const std::string& path, double gain,
                  double curve, bool choke) {
    if (position < 1 || position > kBindingPositions)
        return Status::failure("position de trigger invalide");
    // Written as a negated comparison so that NaN is refused too; infinity fails the second test,
    // and a curve of 0 is accepted.
    if (!(curve >= 0) || !std::isfinite(curve))
        return Status::failure("courbe de vélocité invalide");
    Result<const waveClip*> clip = clips.get(path);
    if (!clip.ok()) return Status::failure(clip);

    auto made = std::make_unique<binding>();
    made->Position = static_cast<int>(position);
    made->ID = id;
    made->Clip = clip.value();
    made->Gain = gain;
    made->Curve = curve;
    made->Choke = choke;
    // Gains are prepared from the finished fields before ownership moves to the table, after which
    // this thread no longer holds the binding.
    prepareGains(*made);
    bindings.bind(std::move(made));
    return {};
}

Status host::unbind(int64_t position) {
    // Unlike bind(), 0 passes here. The range is checked on the 64-bit value, before the cast to
    // int could wrap a large position into a valid one.
    if (position < 0 || position > kBindingPositions)
        return Status::failure("position de trigger invalide");
    bindings.unbind(static_cast<int>(position));
    return {};
}

Status host::stopVoice(const std::string& id) {
    if (!mixer.stop(id)) return Status::failure(kAudioBlocked);
    return {};
}

Status host::setVoiceGain(const std::string& id, double gain) {
    if (!mixer.setGain(id, gain)) return Status::failure(kAudioBlocked);
    return {};
}

Status host::stopAllVoices() {
    if (!mixer.stopAll()) return Status::failure(kAudioBlocked);
    return {};
}

} // namespace vh
