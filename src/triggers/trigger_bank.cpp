#include "triggers/trigger_bank.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "support/rounding.hpp"
#include "triggers/level_detector.hpp"

namespace vh {

namespace {

int64_t addSaturating(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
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
    // The new stream has measured nothing yet: its first LEVELS shows no
    // level of the last one. The on states stay, as the detectors' do.
    for (auto& level : results_.levels_) level.store(0, std::memory_order_relaxed);
}

int32_t TriggerResults::peekEdge(int i) noexcept {
    const Edge* e = edges_[static_cast<size_t>(i)].front();
    return e != nullptr ? e->code : 0;
}

void TriggerBank::beginPass() noexcept {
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
    hits_.fill(-1);
}

std::array<int64_t, kTriggerSlots> TriggerBank::watchedInputs() const noexcept {
    std::array<int64_t, kTriggerSlots> inputs{};
    const size_t count = std::min(active_->size(), static_cast<size_t>(kTriggerSlots));
    for (size_t i = 0; i < count; ++i) {
        const trigger& t = (*active_)[i];
        if (t.Enabled) inputs[i] = t.InputChannel;
    }
    return inputs;
}

void TriggerBank::detect(const InputFrames& in, platform::WakeChannel& wake,
                         int64_t firstFrame) noexcept {
    Table& table = *active_;
    const size_t count = std::min(table.size(), static_cast<size_t>(kTriggerSlots));
    // The triggers that move in this pass, and their buffers; one that
    // watches no opened input shows nothing, one whose input has no samples
    // this time stays as it is.
    std::array<FilterJob, kTriggerSlots> jobs;
    std::array<size_t, kTriggerSlots> position;
    std::array<uint64_t, kTriggerSlots> fedBefore;
    int moving = 0;
    for (size_t i = 0; i < count; ++i) {
        trigger& t = table[i];
        const int64_t k = t.Enabled ? in.indexOf(t.InputChannel) : -1;
        if (k < 0) {
            results_.levels_[i].store(0, std::memory_order_release);
            results_.ons_[i].store(0, std::memory_order_release);
            continue;
        }
        const double* samples = in.channels[k];
        if (samples == nullptr) continue;
        const bool drum = t.Mode == TriggerMode::Drum;
        fedBefore[static_cast<size_t>(moving)] = drum ? t.DrumState.samplesFed() : 0;
        position[static_cast<size_t>(moving)] = i;
        jobs[static_cast<size_t>(moving++)] =
            FilterJob{&t.Filter, samples, drum ? &t.DrumState : nullptr, {}};
    }
    filterBlocks(jobs.data(), moving, in.frames);
    // Crosstalk needs every trigger's rises of this pass before it judges
    // an onset, whatever its position: those triggers' edges wait for the
    // end of the pass.
    uint32_t held = 0;
    for (size_t k = 0; k < static_cast<size_t>(moving); ++k) {
        const size_t i = position[k];
        if (step(i, table[i], jobs[k].measure, fedBefore[k], in, wake, firstFrame)) held |= 1u << i;
    }
    for (size_t i = 0; held != 0 && i < count; ++i)
        if (held & (1u << i)) settle(table, count, i, wake);
    clock_ = addSaturating(clock_, in.frames > 0 ? in.frames : 0);
}

void TriggerBank::emit(size_t i, int32_t code, int32_t level, int64_t frame,
                       platform::WakeChannel& wake) noexcept {
    if (code == EdgeOnset || code == EdgeRetrigger) hits_[i] = level;
    // A full ring (a report thread held back for hundreds of buffers)
    // keeps the older edges: their order is what the parent follows.
    results_.edges_[i].push(Edge{code, level, frame});
    wake.send();
}

CrosstalkVerdict TriggerBank::judge(const Table& table, size_t count, size_t i, int64_t at,
                                    double peak) const noexcept {
    // The other drum-mode triggers of the pass.
    std::array<const crosstalkState*, kTriggerSlots> others;
    size_t n = 0;
    for (size_t j = 0; j < count && n < others.size(); ++j)
        if (j != i && table[j].Mode == TriggerMode::Drum) others[n++] = &table[j].Crosstalk;
    return judgeCrosstalk(table[i].Crosstalk, at, peak, others.data(), n);
}

void TriggerBank::settle(Table& table, size_t count, size_t i,
                         platform::WakeChannel& wake) noexcept {
    trigger& t = table[i];
    crosstalkState& x = t.Crosstalk;
    const drumDetector::Outcome o = held_[i];
    auto drop = [&] {
        t.DrumState.dropOnset(x.shownOn);
        results_.drops_[i].fetch_add(1, std::memory_order_relaxed);
    };
    // An onset held back in the last pass is decided now, on what is known:
    // it waits one pass at most.
    if (x.waiting) {
        x.waiting = false;
        if (judge(table, count, i, x.waitingAt, x.waitingPeak) == CrosstalkVerdict::Drop) {
            drop();
        } else {
            x.shownOn = true;
            emit(i, EdgeOnset, x.waitingLevel, x.waitingFrame, wake);
        }
    }
    if (o.edge == EdgeOnset) {
        const int64_t at = x.rises[x.latest].at;
        switch (judge(table, count, i, at, o.rise)) {
        case CrosstalkVerdict::Drop:
            drop();
            break;
        case CrosstalkVerdict::Wait:
            x.waiting = true;
            x.waitingAt = at;
            x.waitingPeak = o.rise;
            x.waitingLevel = o.level;
            x.waitingFrame = heldOnsetFrame_[i];
            break;
        case CrosstalkVerdict::Keep:
            x.shownOn = true;
            emit(i, EdgeOnset, o.level, heldOnsetFrame_[i], wake);
            break;
        }
    } else if (o.edge == EdgeRelease && x.shownOn) {
        // A release of an onset that was dropped is not one the parent saw.
        x.shownOn = false;
        emit(i, EdgeRelease, heldLevel_[i], heldBufferFrame_[i], wake);
    }
    t.On = x.shownOn;
    results_.ons_[i].store(x.shownOn ? 1 : 0, std::memory_order_release);
}

bool TriggerBank::step(size_t i, trigger& t, const BlockMeasure& m, uint64_t fedBefore,
                       const InputFrames& in, platform::WakeChannel& wake,
                       int64_t firstFrame) noexcept {
    // The level slot, the same in both modes: the filtered block's level,
    // rounded.
    const int64_t frames = in.frames;
    const double n = frames > 0 ? static_cast<double>(frames) : 1.0;
    const double value = levelCurve(std::sqrt(m.sum / n), m.peak);
    int32_t rounded = roundWithinInt32(value); // 0..100, or not a number
    results_.levels_[i].store(rounded, std::memory_order_release);

    int32_t edge = 0;
    int64_t frame = firstFrame;
    if (t.Mode != TriggerMode::Drum) {
        // Worked out again only when the interval or the rate changed.
        if (t.RetrigFor.ms != t.RetrigMs || t.RetrigFor.rate != in.sampleRate)
            t.RetrigFor = {t.RetrigMs, in.sampleRate, retriggerFrames(t.RetrigMs, in.sampleRate)};
        const int64_t retrig = t.RetrigFor.frames;
        t.FramesSinceFire = addSaturating(t.FramesSinceFire, frames);
        edge = advanceTrigger(t, value, retrig);
    } else {
        // The onset's level is its velocity, and the retrigger interval
        // plays no part.
        const drumDetector::Outcome o = t.DrumState.endBuffer();
        noteRise(t.Crosstalk, t.DrumState, clock_, fedBefore);
        // The hit's start may lie in the buffer before this one.
        const int64_t onsetFrame = firstFrame + frames - o.back;
        if (t.Drum.CrosstalkDb > 0) {
            held_[i] = o;
            heldLevel_[i] = rounded;
            heldOnsetFrame_[i] = onsetFrame;
            heldBufferFrame_[i] = firstFrame;
            return true;
        }
        t.On = o.on;
        edge = o.edge;
        if (edge == EdgeOnset) {
            rounded = o.level;
            frame = onsetFrame;
        }
    }

    results_.ons_[i].store(t.On ? 1 : 0, std::memory_order_release);
    if (edge != 0) emit(i, edge, rounded, frame, wake);
    return false;
}

} // namespace vh
