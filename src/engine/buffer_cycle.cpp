// The work done for each buffer half the driver hands over, on its thread;
// see buffer_cycle.hpp for the steps. The driver's sample formats are met
// here and nowhere else in the passes. None waits for another thread.
#include "engine/buffer_cycle.hpp"

#include <algorithm>

#include "engine/sample_codec.hpp"

namespace vh {

// Marks a cycle in progress for the whole call, so the stop sequence can
// wait until no cycle reads the buffer table any more: the last cycle to
// leave after the running flag was cleared tells it so (a signal only while
// a stop is under way).
class CycleInFlight {
  public:
    explicit CycleInFlight(BufferCycle& c) : c_(c) {
        c_.inFlight_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~CycleInFlight() {
        if (c_.inFlight_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            !c_.running_.load(std::memory_order_seq_cst))
            c_.cycleLeft_.send();
    }

  private:
    BufferCycle& c_;
};

BufferCycle::BufferCycle(const Parts& p)
    : session(p.session), timeline(p.timeline), triggers(p.triggers), bindings(p.bindings),
      mixer(p.mixer), recorder(p.recorder), events(p.events) {}

void BufferCycle::prepare() {
    const BufferTable* t = session.table();
    if (t == nullptr) return cycleArrays_.prepare(0, 0, 0);
    cycleArrays_.prepare(t->inputChannels, t->outputChannels, t->frames);
}

void BufferCycle::open() noexcept {
    running_.store(true, std::memory_order_seq_cst);
}

void BufferCycle::close() {
    running_.store(false, std::memory_order_seq_cst);
    // A cycle that saw the flag set just before it was cleared may still be
    // reading the buffer table and adding to the rings: the one that leaves
    // while the flag is clear signals cycleLeft_. The flag is cleared before
    // the count is read, so the last cycle out always sees it clear and
    // signals. The cycle never waits, so this ends as soon as the driver's
    // thread is out.
    while (inFlight_.load(std::memory_order_seq_cst) != 0)
        cycleLeft_.waitUntil(platform::monotonicNanos() + 50'000'000);
}

void BufferCycle::run(uintptr_t index, const asioTimeInfo* time) noexcept {
    const int64_t began = platform::wallClockMicros();
    CycleInFlight inFlight(*this);
    if (!running_.load(std::memory_order_seq_cst)) return;
    if (index > 1) { // not a buffer half: nothing to read or write
        errors_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    const bool hasPosition = time != nullptr && (time->flags & kTimeInfoSamplePositionValid) != 0;
    const int64_t position = hasPosition
                                 ? static_cast<int64_t>((uint64_t{time->samplePositionHi} << 32) |
                                                        time->samplePositionLo)
                                 : 0;
    const BufferTable* table = session.table();
    const int64_t frames = table != nullptr ? table->frames : session.figures().actualBuffer;
    cycleFrame_ = timeline.begin(frames, hasPosition, position, began);
    cycleFrames_ = frames;
    detect(convertInputs(index), cycleFrame_);
    startBoundVoices(); // so a bound hit sounds in this very buffer
    output(index);
}

namespace {
// Entries of the table that have both a buffer and a sample type.
int64_t usableEntries(const BufferTable& t) {
    return static_cast<int64_t>(std::min(t.buffers.size(), t.sampleTypes.size()));
}

void* bufferHalf(const asioBufferInfo& b, uintptr_t index) {
    return reinterpret_cast<void*>(index == 1 ? b.Buffer1 : b.Buffer0);
}
} // namespace

InputFrames BufferCycle::convertInputs(uintptr_t index) noexcept {
    // A newer trigger table is taken first: the inputs it watches are the
    // ones converted.
    triggers.beginPass();
    InputFrames in;
    in.sampleRate = session.figures().sampleRate;
    if (const BufferTable* t = session.table()) {
        in.firstChannel = t->firstChannel;
        in.frames = t->frames;
        const int64_t count = std::min(t->inputChannels, usableEntries(*t));
        if (count > 0 && !cycleArrays_.fit(count, 0, t->frames)) {
            errors_.fetch_add(1, std::memory_order_relaxed); // arrays not made for this table
        } else if (count > 0) {
            // Each input a trigger watches is converted once, however many
            // triggers watch it; the others stay null.
            const double** view = cycleArrays_.inputView();
            std::fill(view, view + count, nullptr);
            in.count = count;
            for (const int64_t input : triggers.watchedInputs()) {
                const int64_t k = in.indexOf(input);
                if (k < 0 || view[k] != nullptr) continue;
                const size_t e = static_cast<size_t>(k);
                const void* from = bufferHalf(t->buffers[e], index);
                if (from == nullptr) continue; // no address this time
                double* samples = cycleArrays_.input(k);
                readSamples(from, t->sampleTypes[e], samples, t->frames);
                view[k] = samples;
            }
            in.channels = view;
        }
    }
    return in;
}

void BufferCycle::detect(const InputFrames& in, int64_t firstFrame) noexcept {
    triggers.detect(in, events, firstFrame);
}

void BufferCycle::startBoundVoices() noexcept {
    // The mixer starts them at the top of its pass, after the changes
    // queued before this cycle: a PLAY's voice keeps the slot it was given.
    const std::array<int32_t, kTriggerSlots>& hits = triggers.hits();
    bool any = false;
    for (int32_t level : hits) any |= level >= 0;
    boundHits_ = any ? &hits : nullptr;
}

bool BufferCycle::mix(OutputFrames& out) noexcept {
    const BufferTable* t = session.table();
    if (t != nullptr && t->outputChannels > 0) {
        if (cycleArrays_.fit(0, t->outputChannels, t->frames)) {
            out.channels = cycleArrays_.outputs();
            out.count = t->outputChannels;
            out.frames = t->frames;
        } else {
            errors_.fetch_add(1, std::memory_order_relaxed); // arrays not made for this table
        }
    }
    // The cycle's one call into the mixer.
    const Mixer::Pass pass{cycleFrame_, cycleFrames_, boundHits_, &bindings,
                           session.figures().sampleRate};
    boundHits_ = nullptr;
    return mixer.process(pass, out, events);
}

void BufferCycle::storeOutputs(uintptr_t index, const OutputFrames& out) noexcept {
    // Each output stored once in its driver format; the codec clamps.
    const BufferTable* t = session.table();
    const int64_t entries = usableEntries(*t);
    for (int64_t k = 0; k < out.count; ++k) {
        const int64_t entry = t->inputChannels + k; // inputs come first in the table
        if (entry < 0 || entry >= entries) continue;
        const size_t e = static_cast<size_t>(entry);
        void* to = bufferHalf(t->buffers[e], index);
        if (to == nullptr) continue;
        writeSamples(to, t->sampleTypes[e], out.channels[k], out.frames);
    }
}

void BufferCycle::output(uintptr_t index) noexcept {
    OutputFrames out;
    const bool mixed = mix(out);
    if (mixed) storeOutputs(index, out);
    // Before outputReady: a driver may take the output half at that call.
    recordCycle(index);
    handOver(mixed);
}

void BufferCycle::handOver(bool mixed) noexcept {
    if (mixed && !session.outputReady()) errors_.fetch_add(1, std::memory_order_relaxed);
}

void BufferCycle::recordCycle(uintptr_t index) noexcept {
    Recorder::Use use(recorder);
    Take* take = use.take();
    const BufferTable* t = session.table();
    if (take == nullptr || t == nullptr) return;
    // Each channel's driver buffer as it is (the mix's after the output
    // pass stored it, as the driver plays it): the writer converts.
    const int64_t entries = usableEntries(*t);
    const void** sources = take->sourceArrays();
    for (int64_t c = 0; c < take->channels(); ++c) {
        const ChannelSource& s = take->spec().channels[static_cast<size_t>(c)];
        const auto e = static_cast<size_t>(s.entry);
        const bool same = s.entry >= 0 && s.entry < entries && t->sampleTypes[e] == s.sampleType;
        sources[c] = same ? bufferHalf(t->buffers[e], index) : nullptr;
    }
    Recorder::capture(*take, cycleFrame_, std::min(t->frames, take->spec().blockFrames), sources);
}

} // namespace vh
