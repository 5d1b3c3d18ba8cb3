#pragma once
// Just enough WAV for the process tests and the latency programs: reading
// the drum kit's 16-bit recordings and the driver's 64-bit float capture,
// writing clips and input recordings.
#include <cstdint>
#include <string>
#include <vector>

#include "common/host_path.hpp"

namespace vhtest {

struct Wav {
    int channels = 0;
    int64_t rate = 0;
    std::vector<double> samples; // interleaved; integers scaled to -1..1
    int64_t frames() const {
        return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0;
    }
    double at(int64_t frame, int channel) const {
        return samples[static_cast<size_t>(frame * channels + channel)];
    }
};

// PCM 16-bit and IEEE float 32/64-bit, plain or extensible format chunk.
// Empty text on success, else what is wrong.
std::string readWav(const std::string& path, Wav& out);

// Writes IEEE float 32-bit samples (interleaved).
void writeFloatWav(const std::string& path, int channels, int64_t rate,
                   const std::vector<float>& samples);

using vh::testing::hostPath;

// The folder for test files (a Unix path in both builds).
std::string dataDir();

// A real drum take for input 1: hits from Debian's hydrogen-data kit,
// brought from 44.1 to 48 kHz, one every `spacing` seconds starting at
// `first`. Returns the frames (at 48 kHz) where the hits begin; empty when
// the kit is not installed.
std::vector<int64_t> writeDrumTake(const std::string& path, int hits, double first, double spacing);

} // namespace vhtest
