// The voice table as the command thread changes it: PLAY, GAIN, STOPVOICE and
// STOPALLVOICES queue their change for the callback and update the command
// thread's own view of the slots; the callback applies the queue at the top
// of its next pass.
#include <utility>

#include "playback/mixer.hpp"

namespace vh {

bool Mixer::live(int slot) const {
    const Claim& c = claims_[static_cast<size_t>(slot)];
    return c.serial != 0 &&
           ended_[static_cast<size_t>(slot)].load(std::memory_order_acquire) != c.serial;
}

VoiceCommand& Mixer::nextCommand() {
    // The callback empties the queue at every pass; it is full only when a
    // thousand changes came within one buffer, or the driver stopped calling
    // back. Wait for room rather than lose a change.
    for (;;) {
        if (VoiceCommand* c = commands_.back()) return *c;
        platform::sleepMillis(1);
    }
}

void Mixer::start(const std::string& id, const waveClip* clip, double step, double gain) {
    int slot = 0; // a full table gives up its first voice, silently
    for (int s = 0; s < kVoiceSlots; ++s) {
        if (!live(s)) {
            slot = s;
            break;
        }
    }
    const uint64_t serial = nextSerial_++;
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
}

void Mixer::stop(std::string_view id) {
    for (int s = 0; s < kVoiceSlots; ++s) {
        Claim& claim = claims_[static_cast<size_t>(s)];
        if (!live(s) || claim.id != id) continue;
        VoiceCommand& c = nextCommand();
        c.kind = VoiceCommand::Stop;
        c.slot = s;
        c.serial = claim.serial;
        commands_.publish();
        claim.serial = 0;
    }
}

void Mixer::setGain(std::string_view id, double gain) {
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
}

void Mixer::stopAll() {
    bool any = false;
    for (int s = 0; s < kVoiceSlots; ++s) {
        any = any || live(s);
        claims_[static_cast<size_t>(s)].serial = 0;
    }
    // With no voice in the command thread's view, every queued start is
    // already ended or stopped: nothing to send.
    if (!any) return;
    VoiceCommand& c = nextCommand();
    c.kind = VoiceCommand::StopAll;
    commands_.publish();
}

int64_t Mixer::voiceCount() const {
    int64_t n = 0;
    for (int s = 0; s < kVoiceSlots; ++s) n += live(s) ? 1 : 0;
    return n;
}

void Mixer::clear() {
    // No pass runs: this thread may take the callback's side of the queue.
    while (commands_.front() != nullptr) commands_.pop();
    for (int s = 0; s < kVoiceSlots; ++s) {
        voices[static_cast<size_t>(s)] = nullptr;
        claims_[static_cast<size_t>(s)].serial = 0;
    }
}

void Mixer::applyCommands() noexcept {
    while (VoiceCommand* c = commands_.front()) {
        const size_t s = static_cast<size_t>(c->slot);
        voice* v = s < voices.size() ? voices[s] : nullptr;
        switch (c->kind) {
        case VoiceCommand::Start: {
            if (s >= voices.size()) break;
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
            for (voice*& each : voices) {
                if (each != nullptr) {
                    each->Stopped = true;
                    each = nullptr;
                }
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
    voices[s] = nullptr;
    ended_[s].store(v->Serial, std::memory_order_release);
    if (v->Stopped) return;
    // The id changes places with what the entry held; a full ring (a report
    // thread held back for thousands of voices) keeps the older ids.
    if (std::string* entry = finished_.back()) {
        entry->swap(v->ID);
        finished_.publish();
    }
    wake.send();
}

} // namespace vh
