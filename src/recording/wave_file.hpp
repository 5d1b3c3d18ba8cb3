#pragma once
// A recording's file: WAV with a broadcast-wave 'bext' chunk whose time
// reference is the stream frame of the first sample, turned into RF64 (the
// reserved 'JUNK' chunk becomes 'ds64') once it passes 4 GiB. Samples are
// appended as they come; the header is rewritten in place with the sizes of
// what is on disk, so a file cut off at any moment reads up to its last
// header rewrite.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/rounding.hpp"

namespace vh {

enum class SampleFormat { Pcm24, Float32 };

// "24" (and empty) or "32f"; false for anything else.
bool readSampleFormat(std::string_view text, SampleFormat& out);

// The word a sample travels in from the callback to the file: a 24-bit
// code (sign-extended) or a float's bits. Inline: the callback converts
// every recorded sample with it, and a call per sample cost more than the
// conversion.
inline int32_t sampleWord(double value, SampleFormat format) noexcept {
    if (format == SampleFormat::Float32) {
        const float f = static_cast<float>(value);
        int32_t w;
        std::memcpy(&w, &f, sizeof w);
        return w;
    }
    // Code c stands for c / 2^23: every value on the 24-bit grid (what a
    // 24-bit driver reads or plays) becomes its own code exactly.
    const double x = std::clamp(value * 8388608.0, -8388608.0, 8388607.0);
    return roundWithinInt32(x); // NaN gives 0
}

// The file's bytes of `count` words, in the file's sample format.
void packWords(const int32_t* words, size_t count, SampleFormat format, uint8_t* out) noexcept;

struct WaveLayout {
    SampleFormat format = SampleFormat::Pcm24;
    int64_t channels = 1;
    int64_t sampleRate = 48000;
    std::string description; // the bext description (what was recorded)
    int64_t wallMillis = 0;  // the bext origination date and time (UTC)
};

class WaveFileWriter {
  public:
    // Past this RIFF size the file becomes RF64. Tests pass a small figure
    // to see the RF64 form without writing gigabytes.
    static constexpr uint64_t kRiffLimit = 0xFFFFFFFFull;
    explicit WaveFileWriter(uint64_t rf64Past = kRiffLimit) : rf64Past_(rf64Past) {}

    // Creates the file with its header (no samples yet). Empty string on
    // success, else the system's description of the failure.
    std::string create(const std::string& path, const WaveLayout& layout);
    void setTimeReference(int64_t frame) { timeReference_ = frame; }
    // Appends sample bytes (whole frames). False when the write failed: the
    // bytes that did reach the file still count, whole frames of them.
    bool append(const void* bytes, size_t n);
    // Rewrites the header with the sizes of what is written now.
    bool writeHeader();
    // The pad byte an odd data size needs, the last header, the file closed.
    bool finish();
    void close() { file_.close(); }

    int64_t frames() const { return static_cast<int64_t>(dataBytes_ / bytesPerFrame()); }
    int64_t bytesPerFrame() const {
        return layout_.channels * (layout_.format == SampleFormat::Pcm24 ? 3 : 4);
    }
    bool isRf64() const { return rf64_; }
    const std::string& error() const { return error_; }

  private:
    std::vector<uint8_t> header();

    uint64_t rf64Past_;
    platform::OutputFile file_;
    WaveLayout layout_;
    int64_t timeReference_ = 0;
    uint64_t dataBytes_ = 0; // sample bytes on disk
    bool padded_ = false;
    bool rf64_ = false;
    size_t headerSize_ = 0;
    std::string error_;
};

} // namespace vh
