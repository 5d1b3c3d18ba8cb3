#pragma once
// Band-limited rate conversion of a whole clip, done once when the clip is
// loaded (and again when the device's rate changes), so its voices play it
// at step 1. libsoxr's very high quality: a linear-phase filter whose pass
// band reaches 91% of the lower Nyquist frequency and whose stop band is
// 170 dB down, with the filter delay taken out (the first output frame is at
// the first input frame's time).
#include <cstdint>

#include "playback/clip.hpp"
#include "support/result.hpp"

namespace vh {

// The clip at toRate. A clip already at that rate comes back as a copy; a
// clip of no frames gives one of no frames. Rates must be positive.
Result<waveClip> resampleBand(const waveClip& clip, int64_t toRate);

// Frames the conversion of `frames` frames from one rate to another gives:
// the input's duration at the new rate, rounded to the nearest frame.
int64_t resampledFrames(int64_t frames, int64_t fromRate, int64_t toRate);

} // namespace vh
