// The voice table's requests and the callback's one allocator of slots.
// PLAY, GAIN, STOPVOICE and STOPALLVOICES queue their change for the
// callback and update the command thread's records at once; the callback
// applies the queue at the top of its next pass, places each started voice
// in a slot (or among the voices waiting for a later buffer) and marks the
// record's phase. Bound triggers start their voices on the callback's side
// (startBound), from the same allocator.
#include <utility>

#include "playback/mixer.hpp"

namespace vh {

namespace {
constexpr uint64_t word(uint64_t serial, uint64_t phase) {
    return serial * 4 + phase;
}

// Gives `to` its own copy of the id and frees what it held. The texts of
// entries and records travel between voices, queue entries and finished
// ids by swapping; copying into the storage already there would let every
// string keep the longest id it ever met, so memory would grow with the
// history of ids instead of following the ids in use.
void copyId(std::string& to, std::string_view id) {
    std::string(id).swap(to);
}

size_t heapBytes(const std::string& s) {
    static const size_t inside = std::string().capacity();
    return s.capacity() > inside ? s.capacity() + 1 : 0;
}
} // namespace

// --- command thread ---------------------------------------------------------------

Mixer::Phase Mixer::phaseOf(int r) const {
    const Request& q = requests_[static_cast<size_t>(r)];
    const uint64_t w = phase_[static_cast<size_t>(r)].load(std::memory_order_acquire);
    // A word of an earlier serial: the callback has not seen this start yet.
    if (w / 4 != q.serial) return Queued;
    return static_cast<Phase>(w % 4);
}

bool Mixer::live(int r) const {
    const Request& q = requests_[static_cast<size_t>(r)];
    return q.serial != 0 && !q.stopped && phaseOf(r) != Gone;
}

bool Mixer::roomFor(size_t entries) {
    // The callback empties the queue at every pass; it is full only when a
    // thousand changes came within one buffer, or the driver stopped calling
    // back. Wait a little for room, never for ever: the command thread must
    // stay free for STOP.
    const int64_t deadline = platform::monotonicNanos() + int64_t{kQueueWaitMillis} * 1'000'000;
    for (;;) {
        if (kVoiceCommands - commands_.size() >= entries) return true;
        if (platform::monotonicNanos() >= deadline) return false;
        platform::sleepMillis(1);
    }
}

VoiceCommand& Mixer::nextCommand() {
    // Only this thread fills the queue, so the room roomFor saw is still there.
    return *commands_.back();
}

bool Mixer::boundAt(size_t s, const binding*& b, uint64_t& start) const {
    // The callback counts a start before it shows the voice: the same count
    // on both sides of the read means b is the voice of that start.
    for (;;) {
        const uint64_t before = boundStarts_[s].load(std::memory_order_seq_cst);
        b = bound_[s].load(std::memory_order_seq_cst);
        start = boundStarts_[s].load(std::memory_order_seq_cst);
        if (before == start) return b != nullptr;
    }
}

bool Mixer::markBoundStopped(std::string_view id, bool anyId) {
    bool any = false;
    for (size_t s = 0; s < bound_.size(); ++s) {
        const binding* b = nullptr;
        uint64_t start = 0;
        // Only this thread frees bindings, so b stays valid here.
        if (!boundAt(s, b, start) || (!anyId && b->ID != id)) continue;
        stoppedStart_[s] = start;
        any = true;
    }
    return any;
}

Mixer::StartResult Mixer::start(const std::string& id, const waveClip* clip, double step,
                                double gain, int64_t frame) {
    // Records whose voice is gone are free again; a scheduled start counts
    // against the waiting table until it sounds.
    int waiting = 0;
    int free = -1;
    for (int k = 0; k < kVoiceRequests; ++k) {
        const int r = (nextRequest_ + k) % kVoiceRequests;
        Request& q = requests_[static_cast<size_t>(r)];
        if (q.serial != 0 && phaseOf(r) == Gone) q.serial = 0;
        if (q.serial == 0) {
            if (free < 0) free = r;
            continue;
        }
        // A stopped one leaves the waiting table before this start reaches
        // it: the stop is ahead of it in the queue.
        const Phase p = phaseOf(r);
        if (q.scheduled && !q.stopped && (p == Queued || p == Waiting)) ++waiting;
    }
    if (frame != 0 && !WaitingVoices::admits(waiting)) return StartResult::WaitingFull;
    // More records in use than the queue holds: only when it is stuck.
    if (free < 0 || !roomFor(1)) return StartResult::Blocked;
    nextRequest_ = (free + 1) % kVoiceRequests;

    const uint64_t serial = nextSerial_++;
    Request& q = requests_[static_cast<size_t>(free)];
    q.serial = serial;
    copyId(q.id, id);
    q.stopped = false;
    q.scheduled = frame != 0;

    VoiceCommand& c = nextCommand();
    c.kind = VoiceCommand::Start;
    c.request = free;
    c.serial = serial;
    copyId(c.id, id); // whatever the entry held is freed here, on this thread
    c.clip = clip;
    c.step = step;
    c.gain = gain;
    c.frame = frame;
    commands_.publish();
    return StartResult::Queued;
}

bool Mixer::stop(std::string_view id) {
    if (!roomFor(1)) return false;
    bool any = markBoundStopped(id, false);
    for (int r = 0; r < kVoiceRequests; ++r) {
        Request& q = requests_[static_cast<size_t>(r)];
        if (!live(r) || q.id != id) continue;
        q.stopped = true;
        any = true;
    }
    if (!any) return true;
    VoiceCommand& c = nextCommand();
    c.kind = VoiceCommand::Stop;
    copyId(c.id, id);
    commands_.publish();
    return true;
}

bool Mixer::setGain(std::string_view id, double gain) {
    if (!roomFor(1)) return false;
    bool any = false;
    for (int r = 0; r < kVoiceRequests && !any; ++r)
        any = live(r) && requests_[static_cast<size_t>(r)].id == id;
    for (size_t s = 0; s < bound_.size() && !any; ++s) {
        const binding* b = nullptr;
        uint64_t start = 0;
        any = boundAt(s, b, start) && b->ID == id;
    }
    if (!any) return true;
    VoiceCommand& c = nextCommand();
    c.kind = VoiceCommand::Gain;
    copyId(c.id, id);
    c.gain = gain;
    commands_.publish();
    return true;
}

bool Mixer::stopAll() {
    if (!roomFor(1)) return false;
    bool any = markBoundStopped("", true);
    for (int r = 0; r < kVoiceRequests; ++r) {
        Request& q = requests_[static_cast<size_t>(r)];
        if (!live(r)) continue;
        q.stopped = true;
        any = true;
    }
    // With no voice in the command thread's view, every queued start is
    // already ended or stopped: nothing to send.
    if (!any) return true;
    VoiceCommand& c = nextCommand();
    c.kind = VoiceCommand::StopAll;
    copyId(c.id, {});
    commands_.publish();
    return true;
}

int64_t Mixer::voiceCount() const {
    // Voices in slots, or on their way there, are at most the slots: a start
    // into a full table takes the place of slot 0's voice. Scheduled voices
    // that still wait for their frame hold no slot.
    int64_t inSlots = 0, waiting = 0;
    for (int r = 0; r < kVoiceRequests; ++r) {
        if (!live(r)) continue;
        const Phase p = phaseOf(r);
        if (p == Waiting || (p == Queued && requests_[static_cast<size_t>(r)].scheduled))
            ++waiting;
        else
            ++inSlots;
    }
    for (size_t s = 0; s < bound_.size(); ++s) {
        const binding* b = nullptr;
        uint64_t start = 0;
        inSlots += boundAt(s, b, start) && start != stoppedStart_[s];
    }
    return (inSlots < kVoiceSlots ? inSlots : kVoiceSlots) + waiting;
}

size_t Mixer::idStorage() const {
    size_t bytes = 0;
    for (const Request& q : requests_) bytes += heapBytes(q.id);
    commands_.forEachEntry([&](const VoiceCommand& c) { bytes += heapBytes(c.id); });
    for (const voice& v : voiceStore_) bytes += heapBytes(v.ID);
    for (const voice& v : waiting_.all()) bytes += heapBytes(v.ID);
    finished_.forEachEntry([&](const FinishedVoice& f) { bytes += heapBytes(f.ID); });
    return bytes;
}

void Mixer::clear() {
    // No pass runs: this thread may take the callback's side of the queue.
    while (commands_.front() != nullptr) commands_.pop();
    for (size_t s = 0; s < voices_.size(); ++s) {
        dropBound(s);
        voices_[s] = nullptr;
    }
    waiting_.clear();
    for (size_t r = 0; r < requests_.size(); ++r) {
        requests_[r].serial = 0;
        phase_[r].store(0, std::memory_order_relaxed);
    }
    passFirst_ = 0;
    passFrames_ = 0;
}

// --- callback thread ----------------------------------------------------------

void Mixer::mark(const voice& v, Phase p) noexcept {
    if (v.Request < 0 || v.Request >= kVoiceRequests) return;
    phase_[static_cast<size_t>(v.Request)].store(word(v.Serial, p), std::memory_order_release);
}

void Mixer::dropBound(size_t s) noexcept {
    voice* v = voices_[s];
    if (v == nullptr || v->Bound == nullptr) return;
    bound_[s].store(nullptr, std::memory_order_seq_cst);
    v->Bound->release();
    v->Bound = nullptr;
    voices_[s] = nullptr;
}

void Mixer::choke(int position) noexcept {
    for (size_t s = 0; s < voices_.size(); ++s)
        if (voices_[s] != nullptr && voices_[s]->Bound != nullptr &&
            voices_[s]->Bound->Position == position)
            dropBound(s);
}

size_t Mixer::takeSlot() noexcept {
    for (size_t s = 0; s < voices_.size(); ++s)
        if (voices_[s] == nullptr) return s;
    // A full table gives up its first voice, silently.
    if (voices_[0]->Bound != nullptr) {
        dropBound(0);
    } else {
        mark(*voices_[0], Gone);
        voices_[0] = nullptr;
    }
    return 0;
}

void Mixer::place(voice& from, int64_t delay) noexcept {
    const size_t s = takeSlot();
    voice& made = voiceStore_[s];
    made.ID.swap(from.ID); // the slot's old id goes back where this one came from
    made.Bound = nullptr;
    made.Clip = from.Clip;
    made.Position = 0;
    made.Step = from.Step;
    made.Gain = from.Gain;
    made.Serial = from.Serial;
    made.Request = from.Request;
    made.StartFrame = from.StartFrame;
    made.Delay = delay;
    voices_[s] = &made;
    mark(made, Sounding);
}

void Mixer::startBoundVoices(const Pass& pass) noexcept {
    if (pass.hits == nullptr || pass.bindings == nullptr) return;
    BindingTable::Snapshot table(*pass.bindings);
    for (int i = 0; i < kBindingPositions; ++i) {
        const int32_t level = (*pass.hits)[static_cast<size_t>(i)];
        const binding* b = level >= 0 ? table.at(i + 1) : nullptr;
        if (b == nullptr) continue;
        if (b->Choke) choke(b->Position);
        startBound(*b, level, clipStep(*b->Clip, pass.rate));
    }
}

void Mixer::startBound(const binding& b, int32_t level, double step) noexcept {
    const size_t slot = takeSlot();
    boundStarts_[slot].fetch_add(1, std::memory_order_seq_cst);
    bound_[slot].store(&b, std::memory_order_seq_cst);
    b.take();
    voice& made = voiceStore_[slot];
    // Field by field: the slot's id text stays where it is (nothing is
    // freed here); a bound voice goes by its binding's id.
    made.Bound = &b;
    made.Clip = b.Clip;
    made.Position = 0;
    made.Step = step;
    made.Gain = b.GainAt[static_cast<size_t>(level < 0           ? 0
                                             : level > kMaxLevel ? kMaxLevel
                                                                 : level)];
    made.Serial = 0;
    made.Request = -1;
    made.StartFrame = 0;
    made.Delay = 0;
    voices_[slot] = &made;
}

void Mixer::applyCommands() noexcept {
    // Where a frame falls against this pass: before it (late), inside it
    // (the delay to it), or after it.
    const int64_t passEnd = passFirst_ + passFrames_;
    while (VoiceCommand* c = commands_.front()) {
        switch (c->kind) {
        case VoiceCommand::Start: {
            voice v;
            v.ID.swap(c->id); // the entry gets the slot's old id back below
            v.Clip = c->clip;
            v.Step = c->step;
            v.Gain = c->gain;
            v.Serial = c->serial;
            v.Request = c->request;
            v.StartFrame = c->frame;
            if (c->frame != 0 && c->frame >= passEnd) {
                if (voice* place = waiting_.take()) {
                    voice& w = *place;
                    w.ID.swap(v.ID);
                    w.Clip = v.Clip;
                    w.Step = v.Step;
                    w.Gain = v.Gain;
                    w.Serial = v.Serial;
                    w.Request = v.Request;
                    w.StartFrame = v.StartFrame;
                    mark(w, Waiting);
                } else {
                    mark(v, Gone); // the command thread never lets this happen
                }
            } else {
                int64_t delay = 0;
                if (c->frame != 0 && c->frame < passFirst_)
                    late_.fetch_add(1, std::memory_order_relaxed);
                else if (c->frame != 0)
                    delay = c->frame - passFirst_;
                place(v, delay);
            }
            c->id.swap(v.ID); // no text is freed on this thread
            break;
        }
        case VoiceCommand::Stop:
        case VoiceCommand::Gain:
        case VoiceCommand::StopAll: {
            const bool all = c->kind == VoiceCommand::StopAll;
            const bool stopping = c->kind != VoiceCommand::Gain;
            for (size_t s = 0; s < voices_.size(); ++s) {
                voice* v = voices_[s];
                if (v == nullptr) continue;
                const std::string& id = voiceId(*v);
                if (!all && id != c->id) continue;
                if (!stopping) {
                    v->Gain = c->gain;
                } else if (v->Bound != nullptr) {
                    dropBound(s);
                } else {
                    mark(*v, Gone);
                    voices_[s] = nullptr;
                }
            }
            for (size_t k = 0; k < waiting_.size(); ++k) {
                if (!waiting_.used(k) || (!all && waiting_.at(k).ID != c->id)) continue;
                if (!stopping) {
                    waiting_.at(k).Gain = c->gain;
                } else {
                    waiting_.release(k);
                    mark(waiting_.at(k), Gone);
                }
            }
            break;
        }
        }
        commands_.pop();
    }
    // Scheduled voices whose frame has come: in the order they wait, each
    // at its frame, or at once when the frame went by unseen.
    for (size_t k = 0; k < waiting_.size(); ++k) {
        if (!waiting_.used(k) || waiting_.at(k).StartFrame >= passEnd) continue;
        int64_t delay = waiting_.at(k).StartFrame - passFirst_;
        if (delay < 0) {
            late_.fetch_add(1, std::memory_order_relaxed);
            delay = 0;
        }
        waiting_.release(k);
        place(waiting_.at(k), delay);
    }
}

void Mixer::finish(int slot, int64_t frame, platform::WakeChannel& wake) noexcept {
    const size_t s = static_cast<size_t>(slot);
    voice* v = voices_[s];
    if (v == nullptr) return;
    if (v->Bound != nullptr) {
        voices_[s] = nullptr;
        bound_[s].store(nullptr, std::memory_order_seq_cst);
        // The entry takes over the voice's use of its binding; a full ring
        // keeps the older ids, and this one gives its use back.
        if (FinishedVoice* entry = finished_.back()) {
            entry->Bound = v->Bound;
            entry->Frame = frame;
            finished_.publish();
        } else {
            v->Bound->release();
        }
        v->Bound = nullptr;
        wake.send();
        return;
    }
    voices_[s] = nullptr;
    mark(*v, Gone);
    // The id changes places with what the entry held; a full ring (a report
    // thread held back for thousands of voices) keeps the older ids.
    if (FinishedVoice* entry = finished_.back()) {
        entry->ID.swap(v->ID);
        entry->Bound = nullptr;
        entry->Frame = frame;
        finished_.publish();
    }
    wake.send();
}

} // namespace vh
