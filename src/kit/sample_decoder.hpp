#pragma once
// Decodes a kit's sample files: WAV and AIFF through libsndfile, FLAC through
// libFLAC, into a clip of one or two channels at the file's own rate. Kits
// only: PRELOAD, PLAY and BIND read plain WAV with the engine's own loader.
#include <string>

#include "playback/clip.hpp"
#include "support/result.hpp"

namespace vh::kit {

// The whole file is read at once (through the platform's file opening, so
// any path the system accepts works), then decoded from memory. The error
// names the path and what is wrong with the file.
Result<waveClip> decodeSample(const std::string& path);

// The same from bytes already in memory; name is used in the error only.
Result<waveClip> decodeSampleBytes(const std::string& name, const unsigned char* bytes,
                                   size_t size);

} // namespace vh::kit
