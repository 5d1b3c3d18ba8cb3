#pragma once
// Tests' and benchmarks' way into state that only the callback thread
// touches: the mixer's slots and the trigger bank's hits. Used where no
// callback runs, in place of a pass.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "playback/mixer.hpp"
#include "triggers/trigger_bank.hpp"

namespace vh {

struct MixerTestView {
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
};

} // namespace vh
