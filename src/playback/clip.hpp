#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vh {

struct binding;

// A decoded WAV file: interleaved single-precision samples, 1 or 2 channels.
// Never modified after its load, so other threads read it without a lock.
struct waveClip {
    std::vector<float> Data;
    int64_t Channels = 0;
    int64_t SampleRate = 0;

    int64_t Frames() const {
        return Channels > 0 ? static_cast<int64_t>(Data.size()) / Channels : 0;
    }
};

// One playing instance of a clip. The clip lives in the cache for the
// process's life, so a plain pointer to it is enough. A voice started by a
// bound trigger is known by its binding's id (Bound; ID is not its id), so
// starting one on the callback thread copies no text.
struct voice {
    std::string ID;
    const binding* Bound = nullptr;
    const waveClip* Clip = nullptr;
    double Position = 0;
    double Step = 1;
    double Gain = 1;
    uint64_t Serial = 0;    // which start made it; 0 for none
    int Request = -1;       // the command thread's record of a PLAY voice; -1 for none
    int64_t StartFrame = 0; // a scheduled start's frame of the stream (0: at once)
    int64_t Delay = 0;      // frames of the current pass before its first sample
};

// Source frames per engine frame for a clip played at `rate`.
inline double clipStep(const waveClip& clip, int64_t rate) noexcept {
    return static_cast<double>(clip.SampleRate) / static_cast<double>(rate);
}

inline constexpr int kVoiceSlots = 64;

// A voice that played to its end, waiting for its TAVRI_DONE line: the id
// swapped out of a PLAY voice, or the binding of a bound one (whose use it
// holds until the line is written).
struct FinishedVoice {
    std::string ID;
    const binding* Bound = nullptr;
    int64_t Frame = 0; // the stream frame after the voice's last sample
};

} // namespace vh
