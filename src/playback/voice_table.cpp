// The voice table as the command thread changes it: PLAY, GAIN, STOPVOICE and
// STOPALLVOICES, and the removal of a finished voice by the output pass.
#include <mutex>
#include <utility>

#include "engine/host.hpp"

namespace vh {

Status host::play(const std::string& id, const std::string& path, double gain) {
    if (!running.load(std::memory_order_acquire)) return "ASIO natif non démarré";
    if (Status failure = preload(path)) return failure;

    const waveClip* clip = nullptr;
    {
        std::lock_guard<std::mutex> lock(clipMu);
        auto found = clips.find(path);
        if (found == clips.end()) throw Fault("clip cache lost the clip just loaded: " + path);
        clip = found->second.get();
    }

    // Made whole before the voice lock is taken: the output pass never meets
    // a half-made voice.
    voice made;
    made.ID = id;
    made.Clip = clip;
    made.Position = 0;
    made.Step = static_cast<double>(clip->SampleRate) / static_cast<double>(sampleRate);
    made.Gain = gain;
    made.Stopped = false;

    // Every voice in the table finishes at most once, and only a PLAY adds
    // one, so room for a table's worth of ids keeps the output pass from
    // allocating until the next PLAY. Taken before, never inside, the voice
    // lock.
    {
        std::lock_guard<std::mutex> lock(doneMu);
        if (done.capacity() - done.size() < static_cast<size_t>(kVoiceSlots))
            done.reserve(done.size() + 2 * static_cast<size_t>(kVoiceSlots));
    }

    std::lock_guard<std::mutex> lock(voiceMu);
    int slot = 0; // a full table gives up its first voice, silently
    for (int s = 0; s < kVoiceSlots; ++s) {
        if (voices[s] == nullptr) {
            slot = s;
            break;
        }
    }
    voiceStore[slot] = std::move(made);
    voices[slot] = &voiceStore[slot];
    return std::nullopt;
}

void host::stopVoice(const std::string& id) {
    std::lock_guard<std::mutex> lock(voiceMu);
    for (voice*& v : voices) {
        if (v != nullptr && v->ID == id) {
            v->Stopped = true;
            v = nullptr;
        }
    }
}

void host::setVoiceGain(const std::string& id, double gain) {
    std::lock_guard<std::mutex> lock(voiceMu);
    for (voice* v : voices) {
        if (v != nullptr && v->ID == id) v->Gain = gain;
    }
}

void host::stopAllVoices() {
    std::lock_guard<std::mutex> lock(voiceMu);
    for (voice*& v : voices) {
        if (v != nullptr) {
            v->Stopped = true;
            v = nullptr;
        }
    }
}

void host::finishVoiceLocked(int slot, voice* v) {
    if (slot < 0 || slot >= kVoiceSlots || v == nullptr || voices[slot] != v) return;
    voices[slot] = nullptr;
    if (v->Stopped) return;
    {
        std::lock_guard<std::mutex> lock(doneMu);
        // play() reserved the room, and moving the id takes no memory: the
        // voice's storage stays in its slot and nothing refers to it now.
        done.push_back(std::move(v->ID));
    }
    signal();
}

} // namespace vh
