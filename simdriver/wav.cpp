/*
 * Reads WAV files into interleaved doubles and writes such samples as 64-bit float WAV files.
 * readWav loads the whole file and hands its bytes to parseWav, which finds the format and data
 * chunks, checks them and decodes the samples. WavWriter needs open first, then any number of
 * writes, then close. Its frame count grows with each write, and the header, first written with
 * zero frames, is rewritten from that count by flush and close.
 */
#include "wav.hpp"

#include <algorithm>
#include <cstring>

#include "host_os.hpp"
#include "sample_format.hpp"
#include "support/rounding.hpp"

namespace simdriver {

namespace {

// The channel formats a WAV file's samples share their layout with.
constexpr int32_t kInt16LSB = 16;
constexpr int32_t kInt24LSB = 17;
constexpr int32_t kInt32LSB = 18;
constexpr int32_t kFloat32LSB = 19;
constexpr int32_t kFloat64LSB = 20;

uint32_t le32(const unsigned char* p) {
    // Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more shifted
    // by 24 would not fit.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

using WavResult = vh::Result<WavData>;

} // namespace

vh::Result<WavData> parseWav(std::string_view bytes) {
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t size = bytes.size();
    // The size test comes first, so the two comparisons do not read past a short or empty input.
    if (size < 12 || std::memcmp(base, "RIFF", 4) != 0 || std::memcmp(base + 8, "WAVE", 4) != 0)
        return WavResult::failure("not a RIFF WAVE file");
    bool haveFormat = false;
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const unsigned char* data = nullptr;
    size_t dataSize = 0;
    size_t pos = 12;
    // Each chunk has an 8-byte head, a name and a length; fewer than 8 bytes left over are
    // ignored.
    while (pos + 8 <= size) {
        const unsigned char* chunk = base + pos;
        size_t length = le32(chunk + 4);
        size_t available = size - pos - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields read below reach 16 bytes into the chunk body, so it must be at least
            // that long and lie wholly within the file.
            if (length < 16 || length > available) return WavResult::failure("short format chunk");
            tag = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = le32(chunk + 12);
            bits = le16(chunk + 22);
            if (tag == 0xFFFE) {
                // Extensible: the sub-format's first two bytes are the tag.
                if (length < 40) return WavResult::failure("short extensible format chunk");
                tag = le16(chunk + 8 + 24);
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A writer that never came back to fix the size leaves more data
            // than announced, or less: take what is there.
            data = chunk + 8;
            dataSize = length > available ? available : length;
            // Data found before the format is remembered and the search goes on, because the
            // samples cannot be decoded without the format.
            if (haveFormat) break;
        }
        if (length > available) break;
        // Chunks start at even offsets: a length of 5 moves on by 8 + 5 + 1 = 14 bytes. The length
        // itself does not count the padding byte.
        pos += 8 + length + (length & 1);
    }
    if (!haveFormat) return WavResult::failure("no format chunk");
    if (data == nullptr) return WavResult::failure("no data chunk");
    bool isFloat = tag == 3;
    // Checked after the extensible tag has been replaced by its sub-format, so extensible files
    // with plain PCM or float pass.
    if (tag != 1 && tag != 3)
        return WavResult::failure("unsupported format " + std::to_string(tag));
    if (channels == 0) return WavResult::failure("no channels");
    if (rate == 0) return WavResult::failure("sample rate 0");
    bool validBits = isFloat ? (bits == 32 || bits == 64)
                             : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (!validBits)
        return WavResult::failure(std::to_string(bits) + "-bit " + (isFloat ? "float" : "PCM") +
                                  " is not supported");
    WavData wav;
    wav.channels = channels;
    wav.sampleRate = rate;
    wav.bitsPerSample = bits;
    wav.isFloat = isFloat;
    const size_t bytesPerSample = bits / 8u;
    const size_t frameBytes = bytesPerSample * channels;
    // The checks above keep frameBytes from being 0. The division drops an incomplete last frame:
    // 10 bytes of 16-bit stereo make 2 frames, and 2 bytes are left out.
    wav.frames = static_cast<int64_t>(dataSize / frameBytes);
    const size_t count = static_cast<size_t>(wav.frames) * channels;
    wav.samples.resize(count);
    // Byte 0 becomes -1.0, 128 becomes 0.0 and 255 becomes 127/128.
    if (bits == 8) {
        // 8-bit PCM is unsigned; the wider ones are the channel formats of
        // the same width and order.
        for (size_t i = 0; i < count; ++i)
            wav.samples[i] = (static_cast<int>(data[i]) - 128) / 128.0;
    } else {
        const int32_t type = isFloat      ? (bits == 32 ? kFloat32LSB : kFloat64LSB)
                             : bits == 16 ? kInt16LSB
                             : bits == 24 ? kInt24LSB
                                          : kInt32LSB;
        // The count covers the samples of all channels, since the interleaved data is decoded as
        // one packed run.
        decodeSamples(data, type, wav.samples.data(), static_cast<int64_t>(count));
    }
    return wav;
}

vh::Result<WavData> readWav(const std::string& path) {
    std::string bytes, error;
    // The error from readFile already names the path, whereas parseWav knows only bytes and needs
    // it added below.
    if (!os::readFile(path, bytes, error)) return WavResult::failure(error);
    WavResult r = parseWav(bytes);
    if (!r.ok()) return WavResult::failure(path + ": " + r.error());
    return r;
}

// Returns an empty string on success, otherwise the error. A file still open is finished first.
// channels must be at least 1, because the header divides by the frame size.
std::string WavWriter::open(const std::string& path, int32_t channels, double sampleRate) {
    close();
    std::string error;
    file_ = os::openFile(path, "wb", &error);
    if (file_ == nullptr) return error;
    channels_ = channels;
    sampleRate_ = sampleRate;
    frames_ = 0;
    // Reserves the 58 header bytes, so that the samples written next follow them.
    writeHeader();
    return {};
}

// RIFF, a float format chunk, a fact chunk with the frame count, then data.
void WavWriter::writeHeader() {
    unsigned char h[58] = {};
    const uint64_t frameBytes = 8u * static_cast<uint64_t>(channels_);
    // The 50 is the 58-byte header less the 8 bytes that RIFF's size leaves out. Three stereo
    // frames take 3 * 16 = 48 data bytes, so the RIFF size is 98. Beyond the limit the sizes stay
    // at the largest value that fits, while write still adds samples to the file.
    uint64_t dataBytes = static_cast<uint64_t>(frames_) * frameBytes;
    if (dataBytes > 0xFFFFFFFFu - 50) dataBytes = 0xFFFFFFFFu - 50; // RIFF's 32-bit limit
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, static_cast<uint32_t>(50 + dataBytes));
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(h + 16, 18);
    put16(h + 20, 3); // IEEE float
    put16(h + 22, static_cast<uint16_t>(channels_));
    uint32_t rate = static_cast<uint32_t>(vh::roundToInt64(sampleRate_));
    put32(h + 24, rate);
    put32(h + 28, static_cast<uint32_t>(rate * frameBytes));
    put16(h + 32, static_cast<uint16_t>(frameBytes));
    put16(h + 34, 64);
    put16(h + 36, 0);
    std::memcpy(h + 38, "fact", 4);
    put32(h + 42, 4);
    put32(h + 46, static_cast<uint32_t>(dataBytes / frameBytes));
    std::memcpy(h + 50, "data", 4);
    put32(h + 54, static_cast<uint32_t>(dataBytes));
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file_);
    // Back to the end, or the next write would overwrite the first samples.
    std::fseek(file_, 0, SEEK_END);
}

void WavWriter::write(const double* interleaved, int64_t frames) {
    if (file_ == nullptr || frames <= 0) return;
    const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
    // Little-endian doubles, whatever the machine.
    constexpr size_t kChunkSamples = 512;
    unsigned char chunk[kChunkSamples * 8];
    for (size_t done = 0; done < count;) {
        // Counts samples, not frames, so a piece may end inside a frame; the next one continues
        // right there.
        const size_t n = std::min(kChunkSamples, count - done);
        encodeSamples(chunk, kFloat64LSB, interleaved + done, static_cast<int64_t>(n));
        std::fwrite(chunk, 1, n * 8, file_);
        done += n;
    }
    // The header on disk does not show these frames until flush or close.
    frames_ += frames;
}

// Brings the header up to date before flushing, so another reader finds a file that is complete up
// to this point.
void WavWriter::flush() {
    if (file_ == nullptr) return;
    writeHeader();
    std::fflush(file_);
}

void WavWriter::close() {
    if (file_ == nullptr) return;
    writeHeader();
    std::fclose(file_);
    // Marks the writer as closed, so that a second close does nothing and open can start a new
    // file.
    file_ = nullptr;
}

} // namespace simdriver
