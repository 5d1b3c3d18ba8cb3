// The work done for each buffer half the driver hands over, on its thread:
// the watched inputs converted to plain arrays of doubles, the detector pass,
// the voices of bound triggers that fired, the output pass into arrays of
// doubles, and those stored into the driver's outputs. The driver's sample
// formats are met here and nowhere else in the passes. None waits for
// another thread.
#include <algorithm>

#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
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

void host::prepareCycle() {
    const BufferTable* t = session.table();
    if (t == nullptr) return cycleArrays_.prepare(0, 0, 0);
    cycleArrays_.prepare(t->inputChannels, t->outputChannels, t->frames);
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

void host::detect(uintptr_t index) noexcept {
    detect(index, cycleFrame_);
}

void host::detect(uintptr_t index, int64_t firstFrame) noexcept {
    triggers.beginPass();
    InputFrames in;
    in.sampleRate = session.figures.sampleRate;
    if (const BufferTable* t = session.table()) {
        in.firstChannel = t->firstChannel;
        in.frames = t->frames;
        const int64_t count = std::min(t->inputChannels, usableEntries(*t));
        if (count > 0 && !cycleArrays_.fit(count, 0, t->frames)) {
            errors.fetch_add(1, std::memory_order_relaxed); // arrays not made for this table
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
    triggers.detect(in, reporter.wake, firstFrame);
}

void host::processOutput(uintptr_t index) noexcept {
    const BufferTable* t = session.table();
    OutputFrames out;
    if (t != nullptr && t->outputChannels > 0) {
        if (cycleArrays_.fit(0, t->outputChannels, t->frames)) {
            out.channels = cycleArrays_.outputs();
            out.count = t->outputChannels;
            out.frames = t->frames;
        } else {
            errors.fetch_add(1, std::memory_order_relaxed); // arrays not made for this table
        }
    }
    const bool mixed = mixer.process(out, reporter.wake);
    if (mixed) {
        // Each output stored once in its driver format; the codec clamps.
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
    // Before outputReady: a driver may take the output half at that call.
    recordCycle(index);
    if (mixed && !session.outputReady()) errors.fetch_add(1, std::memory_order_relaxed);
}

void host::recordCycle(uintptr_t index) noexcept {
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
