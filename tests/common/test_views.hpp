#pragma once
// Tests' and benchmarks' way into state that only the callback thread
// touches: the buffer cycle's single steps, the mixer's slots and the
// trigger bank's hits. Used where no callback runs, in place of a cycle.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/buffer_cycle.hpp"
#include "playback/mixer.hpp"
#include "recording/recorder.hpp"
#include "triggers/trigger_bank.hpp"

namespace vh {

struct BufferCycleTestView {
    // The inputs of buffer half `index` converted and the detector pass run
    // on them, as a buffer whose first frame of the stream is firstFrame
    // (passes run without a timeline: tests, tools).
    static void detect(BufferCycle& c, uintptr_t index, int64_t firstFrame) {
        c.detect(c.convertInputs(index), firstFrame);
    }
    // The same at the frame of the cycle in hand.
    static void detect(BufferCycle& c, uintptr_t index) { detect(c, index, c.cycleFrame_); }
    // The voices of the positions that fired in the last detector pass.
    static void startBoundVoices(BufferCycle& c) { c.startBoundVoices(); }
    // The steps after the detector pass: mix, store, record, outputReady.
    static void output(BufferCycle& c, uintptr_t index) { c.output(index); }
};

struct MixerTestView {
    // The queued changes applied, as at the top of a pass.
    static void applyCommands(Mixer& m) { m.applyCommands(); }
    // The voice in slot s, or null.
    static voice* slot(Mixer& m, int s) { return m.voices_[static_cast<size_t>(s)]; }
    // Puts v into slot s, as a start applied by the callback would.
    static voice* put(Mixer& m, int s, voice v) {
        const auto k = static_cast<size_t>(s);
        m.voiceStore_[k] = std::move(v);
        m.voices_[k] = &m.voiceStore_[k];
        return m.voices_[k];
    }
    // The voice stored for slot s, whether or not the slot holds it.
    static voice& stored(Mixer& m, int s) { return m.voiceStore_[static_cast<size_t>(s)]; }
    // Empties slot s without an end (a voice gone as far as the pass sees).
    static void empty(Mixer& m, int s) { m.voices_[static_cast<size_t>(s)] = nullptr; }
};

struct TriggerBankTestView {
    // Position i fired at this level (-1: it did not) in the last pass.
    static void setHit(TriggerBank& b, int i, int32_t level) {
        b.hits_[static_cast<size_t>(i)] = level;
    }
    // Results as a pass would leave them, for the report side's tests.
    static void setLevel(TriggerBank& b, int i, int32_t level) {
        b.results_.levels_[static_cast<size_t>(i)] = level;
    }
    static void setOn(TriggerBank& b, int i, int32_t on) {
        b.results_.ons_[static_cast<size_t>(i)] = on;
    }
    static void pushEdge(TriggerBank& b, int i, Edge e) {
        b.results_.edges_[static_cast<size_t>(i)].push(e);
    }
};

// The recorder's test hooks: a writer held off as a stalled disk holds it,
// and the live take's ring.
struct RecorderTestView {
    // Holds the writer off, or lets it go on: set before RECORD, no block
    // of the take is written until it is cleared.
    static void pauseWriter(Recorder& r, bool paused) {
        r.paused_.store(paused, std::memory_order_release);
        r.wake_.send();
    }
    // A take was handed to the cycle and not taken back.
    static bool live(Recorder& r) { return r.live_.load() != nullptr; }
    // Blocks the live take's ring holds; 0 without a take.
    static int64_t ringBlocks(Recorder& r) { return r.take_ ? r.take_->ring_.capacity() : 0; }
    // Blocks of the live take waiting for the writer.
    static int64_t ringUsed(Recorder& r) { return r.take_ ? r.take_->ring_.size() : 0; }
    // Empties the live take's ring without writing (a benchmark's writer).
    static void discard(Recorder& r) {
        if (!r.take_) return;
        while (r.take_->ring_.front() != nullptr) r.take_->ring_.pop();
    }
};

} // namespace vh
