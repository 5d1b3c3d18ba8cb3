#pragma once
// Reads a RIFF WAVE file (integer PCM 16/24/32 bits, IEEE float 32/64 bits,
// extensible headers included) into a clip of at most two channels.
#include <string>

#include "playback/clip.hpp"
#include "support/result.hpp"

namespace vh {

// The whole file is decoded at once. Failures come back as the messages the
// parent sees; a block align too small for the samples it must hold is
// raised as a vh::Fault. The file is closed on every way out.
Result<waveClip> loadWave(const std::string& path);

} // namespace vh
