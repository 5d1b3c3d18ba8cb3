// The voice table as the command thread changes it: PLAY, GAIN, STOPVOICE and
// STOPALLVOICES queue their change for the callback and update the command
// thread's own view of the slots; the callback applies the queue at the top
// of its next pass. Bound triggers start their voices on the callback's side
// (startBound).
#include <utility>

#include "playback/mixer.hpp"

namespace vh {

bool Mixer::live(int slot) const {
    const Claim& c = claims_[static_cast<size_t>(slot)];
    return c.serial != 0 &&
           ended_[static_cast<size_t>(slot)].load(std::memory_order_acquire) != c.serial;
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

bool Mixer::claimedLive(size_t slot) const noexcept {
    const uint64_t c = claimed_[slot].load(std::memory_order_seq_cst);
    return c != 0 && ended_[slot].load(std::memory_order_acquire) != c;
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

bool Mixer::start(const std::string& id, const waveClip* clip, double step, double gain) {
    if (!roomFor(1)) return false;
    const uint64_t serial = nextSerial_++;
    int slot = -1;
    for (int s = 0; s < kVoiceSlots && slot < 0; ++s) {
        const size_t k = static_cast<size_t>(s);
        if (live(s) || bound_[k].load(std::memory_order_seq_cst) != nullptr) continue;
        // Marked first, then checked: a bound voice taking it meanwhile wins.
        claimed_[k].store(serial, std::memory_order_seq_cst);
        if (bound_[k].load(std::memory_order_seq_cst) == nullptr)
            slot = s;
        else
            claimed_[k].store(0, std::memory_order_seq_cst);
    }
    if (slot < 0) { // a full table gives up its first voice, silently
        slot = 0;
        claimed_[0].store(serial, std::memory_order_seq_cst);
    }
    VoiceCommand& c = nextCommand();
    c.kind = VoiceCommand::Start;
    c.slot = slot;
    c.serial = serial;
    c.id = id; // whatever the entry held is freed here, on this thread
    c.clip = clip;
    c.step = step;
    c.gain = gain;
    commands_.publish();
    Claim& claim = claims_[static_cast<size_t>(slot)];
    claim.serial = serial;
    claim.id = id;
    return true;
}

// A change by id takes one entry per slot at most, and one for bound voices.
bool Mixer::stop(std::string_view id) {
    if (!roomFor(kVoiceSlots + 1)) return false;
    for (int s = 0; s < kVoiceSlots; ++s) {
        Claim& claim = claims_[static_cast<size_t>(s)];
        if (!live(s) || claim.id != id) continue;
        VoiceCommand& c = nextCommand();
        c.kind = VoiceCommand::Stop;
        c.slot = s;
        c.serial = claim.serial;
        commands_.publish();
        claim.serial = 0;
        claimed_[static_cast<size_t>(s)].store(0, std::memory_order_seq_cst);
    }
    if (markBoundStopped(id, false)) {
        VoiceCommand& c = nextCommand();
        c.kind = VoiceCommand::StopBound;
        c.id = id;
        commands_.publish();
    }
    return true;
}

bool Mixer::setGain(std::string_view id, double gain) {
    if (!roomFor(kVoiceSlots + 1)) return false;
    for (int s = 0; s < kVoiceSlots; ++s) {
        const Claim& claim = claims_[static_cast<size_t>(s)];
        if (!live(s) || claim.id != id) continue;
        VoiceCommand& c = nextCommand();
        c.kind = VoiceCommand::Gain;
        c.slot = s;
        c.serial = claim.serial;
        c.gain = gain;
        commands_.publish();
    }
    bool bound = false;
    for (size_t s = 0; s < bound_.size() && !bound; ++s) {
        const binding* b = nullptr;
        uint64_t start = 0;
        bound = boundAt(s, b, start) && b->ID == id;
    }
    if (bound) {
        VoiceCommand& c = nextCommand();
        c.kind = VoiceCommand::GainBound;
        c.id = id;
        c.gain = gain;
        commands_.publish();
    }
    return true;
}

bool Mixer::stopAll() {
    if (!roomFor(1)) return false;
    bool any = markBoundStopped("", true);
    for (int s = 0; s < kVoiceSlots; ++s) {
        any = any || live(s);
        claims_[static_cast<size_t>(s)].serial = 0;
        claimed_[static_cast<size_t>(s)].store(0, std::memory_order_seq_cst);
    }
    // With no voice in the command thread's view, every queued start is
    // already ended or stopped: nothing to send.
    if (!any) return true;
    VoiceCommand& c = nextCommand();
    c.kind = VoiceCommand::StopAll;
    commands_.publish();
    return true;
}

int64_t Mixer::voiceCount() const {
    int64_t n = 0;
    for (int s = 0; s < kVoiceSlots; ++s) {
        const binding* b = nullptr;
        uint64_t start = 0;
        const size_t k = static_cast<size_t>(s);
        n += live(s) || (boundAt(k, b, start) && start != stoppedStart_[k]);
    }
    return n;
}

void Mixer::clear() {
    // No pass runs: this thread may take the callback's side of the queue.
    while (commands_.front() != nullptr) commands_.pop();
    for (int s = 0; s < kVoiceSlots; ++s) {
        dropBound(static_cast<size_t>(s));
        voices[static_cast<size_t>(s)] = nullptr;
        claims_[static_cast<size_t>(s)].serial = 0;
        claimed_[static_cast<size_t>(s)].store(0, std::memory_order_seq_cst);
    }
}

void Mixer::dropBound(size_t s) noexcept {
    voice* v = voices[s];
    if (v == nullptr || v->Bound == nullptr) return;
    v->Stopped = true;
    bound_[s].store(nullptr, std::memory_order_seq_cst);
    v->Bound->release();
    v->Bound = nullptr;
    voices[s] = nullptr;
}

void Mixer::choke(int position) noexcept {
    for (size_t s = 0; s < voices.size(); ++s)
        if (voices[s] != nullptr && voices[s]->Bound != nullptr &&
            voices[s]->Bound->Position == position)
            dropBound(s);
}

void Mixer::startBound(const binding& b, int32_t level, double step) noexcept {
    size_t slot = voices.size();
    for (size_t s = 0; s < voices.size() && slot == voices.size(); ++s) {
        if (voices[s] != nullptr || claimedLive(s)) continue;
        // Marked first, then checked: a PLAY claiming it meanwhile wins.
        boundStarts_[s].fetch_add(1, std::memory_order_seq_cst);
        bound_[s].store(&b, std::memory_order_seq_cst);
        if (!claimedLive(s))
            slot = s;
        else
            bound_[s].store(nullptr, std::memory_order_seq_cst);
    }
    if (slot == voices.size()) { // a full table gives up its first voice, silently
        slot = 0;
        if (voice* v = voices[0]) {
            if (v->Bound != nullptr) {
                dropBound(0);
            } else {
                v->Stopped = true;
                ended_[0].store(v->Serial, std::memory_order_release); // gone for PLAY's view
                voices[0] = nullptr;
            }
        }
        boundStarts_[0].fetch_add(1, std::memory_order_seq_cst);
        bound_[0].store(&b, std::memory_order_seq_cst);
    }
    b.take();
    voice& made = voiceStore[slot];
    // Field by field: the slot's id text stays where it is (nothing is
    // freed here); a bound voice goes by its binding's id.
    made.Bound = &b;
    made.Clip = b.Clip;
    made.Position = 0;
    made.Step = step;
    made.Gain = b.GainAt[static_cast<size_t>(level < 0           ? 0
                                             : level > kMaxLevel ? kMaxLevel
                                                                 : level)];
    made.Stopped = false;
    made.Serial = 0;
    voices[slot] = &made;
}

void Mixer::applyCommands() noexcept {
    while (VoiceCommand* c = commands_.front()) {
        const size_t s = static_cast<size_t>(c->slot);
        voice* v = s < voices.size() ? voices[s] : nullptr;
        switch (c->kind) {
        case VoiceCommand::Start: {
            if (s >= voices.size()) break;
            dropBound(s);
            v = voices[s];
            if (v != nullptr) v->Stopped = true; // replaced: no end event
            voice& made = voiceStore[s];
            made.ID.swap(c->id); // the slot's old id goes back with the entry
            made.Clip = c->clip;
            made.Position = 0;
            made.Step = c->step;
            made.Gain = c->gain;
            made.Stopped = false;
            made.Serial = c->serial;
            voices[s] = &made;
            break;
        }
        case VoiceCommand::Stop:
            if (v != nullptr && v->Serial == c->serial) {
                v->Stopped = true;
                voices[s] = nullptr;
            }
            break;
        case VoiceCommand::Gain:
            if (v != nullptr && v->Serial == c->serial) v->Gain = c->gain;
            break;
        case VoiceCommand::StopAll:
            for (size_t k = 0; k < voices.size(); ++k) {
                dropBound(k);
                if (voices[k] != nullptr) {
                    voices[k]->Stopped = true;
                    voices[k] = nullptr;
                }
            }
            break;
        case VoiceCommand::StopBound:
        case VoiceCommand::GainBound:
            for (size_t k = 0; k < voices.size(); ++k) {
                voice* each = voices[k];
                if (each == nullptr || each->Bound == nullptr || each->Bound->ID != c->id) continue;
                if (c->kind == VoiceCommand::StopBound)
                    dropBound(k);
                else
                    each->Gain = c->gain;
            }
            break;
        }
        commands_.pop();
    }
}

void Mixer::finish(int slot, platform::WakeChannel& wake) noexcept {
    const size_t s = static_cast<size_t>(slot);
    voice* v = voices[s];
    if (v == nullptr) return;
    if (v->Bound != nullptr) {
        if (v->Stopped) return dropBound(s);
        voices[s] = nullptr;
        bound_[s].store(nullptr, std::memory_order_seq_cst);
        // The entry takes over the voice's use of its binding; a full ring
        // keeps the older ids, and this one gives its use back.
        if (FinishedVoice* entry = finished_.back()) {
            entry->Bound = v->Bound;
            finished_.publish();
        } else {
            v->Bound->release();
        }
        v->Bound = nullptr;
        wake.send();
        return;
    }
    voices[s] = nullptr;
    ended_[s].store(v->Serial, std::memory_order_release);
    if (v->Stopped) return;
    // The id changes places with what the entry held; a full ring (a report
    // thread held back for thousands of voices) keeps the older ids.
    if (FinishedVoice* entry = finished_.back()) {
        entry->ID.swap(v->ID);
        entry->Bound = nullptr;
        finished_.publish();
    }
    wake.send();
}

} // namespace vh
