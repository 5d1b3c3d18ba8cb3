#include "triggers/trigger_bank.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/rounding.hpp"
#include "triggers/onset_detector.hpp"

namespace vh {

namespace {

int64_t addSaturating(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// Entry of the buffer table holding driver input InputChannel - 1, or -1
// when that input is not among the opened ones.
int64_t inputEntry(const InputBuffers& in, int64_t inputChannel) {
    int64_t k;
    if (__builtin_sub_overflow(inputChannel, in.firstChannel, &k)) return -1;
    if (__builtin_sub_overflow(k, int64_t{1}, &k)) return -1;
    if (k < 0 || k >= in.inputChannels) return -1;
    if (static_cast<uint64_t>(k) >= in.entries) return -1;
    return k;
}

} // namespace

TriggerBank::TriggerBank() : active_(new Table()) {
    active_->reserve(kTriggerSlots);
}

TriggerBank::~TriggerBank() {
    collect();
    delete pending_.exchange(nullptr);
    delete active_;
}

void TriggerBank::collect() {
    while (Table** t = retired_.front()) {
        delete *t;
        retired_.pop();
    }
}

void TriggerBank::publish(Table table) {
    collect();
    auto* fresh = new Table(std::move(table));
    // A table the callback never took is freed here; one it took comes
    // back through the ring.
    delete pending_.exchange(fresh, std::memory_order_acq_rel);
}

TriggerBank::Table& TriggerBank::table() {
    collect();
    if (Table* fresh = pending_.exchange(nullptr, std::memory_order_acq_rel)) {
        delete active_;
        active_ = fresh;
    }
    return *active_;
}

void TriggerBank::prepare(int64_t rate) {
    for (trigger& t : table()) t.setupForRate(rate);
}

int32_t TriggerBank::peekEdge(int i) noexcept {
    const Edge* e = edges[static_cast<size_t>(i)].front();
    return e != nullptr ? e->code : 0;
}

void TriggerBank::detect(const InputBuffers& in, uintptr_t index, platform::WakeChannel& wake,
                         int64_t firstFrame) noexcept {
    // A newer table is taken between two passes, as long as the way back
    // for the old one has room (it always has: the command thread empties
    // it at every hand-over).
    if (pending_.load(std::memory_order_relaxed) != nullptr) {
        if (Table** back = retired_.back()) {
            if (Table* fresh = pending_.exchange(nullptr, std::memory_order_acq_rel)) {
                *back = active_;
                retired_.publish();
                active_ = fresh;
            }
        }
    }
    hits.fill(-1);
    Table& table = *active_;
    const size_t count = std::min(table.size(), static_cast<size_t>(kTriggerSlots));
    for (size_t i = 0; i < count; ++i)
        step(static_cast<int>(i), table[i], in, index, wake, firstFrame);
}

void TriggerBank::step(int i, trigger& t, const InputBuffers& in, uintptr_t index,
                       platform::WakeChannel& wake, int64_t firstFrame) noexcept {
    auto& level = levels[static_cast<size_t>(i)];
    auto& on = ons[static_cast<size_t>(i)];
    if (!t.Enabled) {
        level.store(0, std::memory_order_release);
        on.store(0, std::memory_order_release);
        return;
    }
    const int64_t k = inputEntry(in, t.InputChannel);
    if (k < 0) {
        level.store(0, std::memory_order_release);
        on.store(0, std::memory_order_release);
        return;
    }
    const asioBufferInfo& b = in.buffers[k];
    const uintptr_t p = index == 1 ? b.Buffer1 : b.Buffer0;
    if (p == 0) return; // no address this time: nothing moves
    const int32_t code = in.sampleTypes[k];
    const int64_t frames = in.frames;

    int32_t edge = 0;
    int32_t rounded = 0;
    int64_t frame = firstFrame;
    switch (t.Mode) {
    case TriggerMode::Level: {
        const BlockMeasure m = filterBlock(t.Filter, p, code, frames);
        const double n = frames > 0 ? static_cast<double>(frames) : 1.0;
        const double value = levelCurve(std::sqrt(m.sum / n), m.peak);
        rounded = roundToInt32(value);
        level.store(rounded, std::memory_order_release);
        const int64_t retrig = retriggerFrames(t.RetrigMs, in.sampleRate);
        t.FramesSinceFire = addSaturating(t.FramesSinceFire, frames);
        edge = advanceTrigger(t, value, retrig);
        break;
    }
    case TriggerMode::Drum: {
        // The level slot as in level mode; the onset's level is its
        // velocity, and the retrigger interval plays no part.
        const BlockMeasure m = filterBlock(t.Filter, p, code, frames, &t.DrumState);
        const double n = frames > 0 ? static_cast<double>(frames) : 1.0;
        rounded = roundToInt32(levelCurve(std::sqrt(m.sum / n), m.peak));
        level.store(rounded, std::memory_order_release);
        const drumDetector::Outcome o = t.DrumState.endBuffer();
        t.On = o.on;
        edge = o.edge;
        if (edge == EdgeOnset) {
            rounded = o.level;
            // The hit's start may lie in the buffer before this one.
            frame = firstFrame + frames - o.back;
        }
        break;
    }
    }

    on.store(t.On ? 1 : 0, std::memory_order_release);
    if (edge == EdgeOnset || edge == EdgeRetrigger) hits[static_cast<size_t>(i)] = rounded;
    if (edge != 0) {
        // A full ring (a report thread held back for hundreds of buffers)
        // keeps the older edges: their order is what the parent follows.
        edges[static_cast<size_t>(i)].push(Edge{edge, rounded, frame});
        wake.send();
    }
}

} // namespace vh
