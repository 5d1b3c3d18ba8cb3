#pragma once
// WAV files on the device's side: input signals read from files, and the
// capture of what the host wrote to the outputs, in 64-bit float so every
// integer code of every format is kept exactly.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace simdriver {

struct WavData {
    int32_t channels = 0;
    double sampleRate = 0;
    int32_t bitsPerSample = 0;
    bool isFloat = false;
    int64_t frames = 0;
    std::vector<double> samples; // interleaved, integer codes scaled by 2^(bits-1)

    double at(int64_t frame, int32_t channel) const {
        return samples[static_cast<size_t>(frame * channels + channel)];
    }
};

// PCM 8/16/24/32-bit, IEEE float 32/64-bit, plain or extensible headers.
vh::Result<WavData> parseWav(std::string_view bytes);
// Errors: "open <path>: ...", "<path>: <what is wrong>".
vh::Result<WavData> readWav(const std::string& path);

// Writes a 64-bit float WAV as frames arrive; the header's sizes are brought
// up to date by flush() and close().
class WavWriter {
  public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter() { close(); }

    // Creates or truncates the file. Empty string on success, else the error.
    std::string open(const std::string& path, int32_t channels, double sampleRate);
    bool isOpen() const { return file_ != nullptr; }
    void write(const double* interleaved, int64_t frames);
    void flush(); // header sizes updated, file flushed
    void close();

  private:
    void writeHeader();
    std::FILE* file_ = nullptr;
    int32_t channels_ = 0;
    double sampleRate_ = 0;
    int64_t frames_ = 0;
};

} // namespace simdriver
