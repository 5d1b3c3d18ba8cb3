/*
 * Reads WAV files into interleaved doubles, writes 32-bit float WAVs, and builds a drum recording
 * from installed kit samples. The reader loads the whole file, walks its chunks and stops at the
 * first data chunk, so the format chunk has to come before it. The drum take uses both directions:
 * kit files are read, resampled to 48 kHz and summed into one mono buffer, which is clamped and
 * handed to the writer. Read problems come back as text, while a failed write throws.
 */
#include "wav_files.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/wav_bytes.hpp"
#include "support/rounding.hpp"

namespace vhtest {

namespace {

// The top byte is widened before its shift: as a promoted int, a byte of 0x80 or more shifted by
// 24 would reach the sign bit.
uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

const char* const kKit = "/usr/share/hydrogen/data/drumkits/GMRockKit/";

} // namespace

std::string dataDir() {
    return std::string(ENGINE_TEST_DATA_DIR);
}

std::string readWav(const std::string& path, Wav& out) {
    std::ifstream in(hostPath(path), std::ios::binary);
    if (!in) return "cannot open " + path;
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return "not a WAV file: " + path;
    int tag = 0, bits = 0;
    out = Wav{};
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = le32(&b[at + 4]);
        const size_t body = at + 8;
        // The loop condition guarantees body <= b.size(), so this subtraction cannot wrap, whereas
        // body + size could where size_t has 32 bits.
        if (size > b.size() - body) return "chunk past the end in " + path;
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16) {
            tag = le16(&b[body]);
            out.channels = le16(&b[body + 2]);
            out.rate = le32(&b[body + 4]);
            bits = le16(&b[body + 14]);
            // 0xFFFE marks the extensible layout, where the real format tag is the first two bytes
            // of the sub-format field at offset 24; hence at least 26 bytes.
            if (tag == 0xFFFE && size >= 26) tag = le16(&b[body + 24]);
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            if (out.channels < 1) return "no format before the data in " + path;
            const size_t width = static_cast<size_t>(bits / 8);
            const size_t count = size / width;
            out.samples.resize(count);
            for (size_t i = 0; i < count; ++i) {
                const unsigned char* p = &b[body + i * width];
                if (tag == 1 && bits == 16) {
                    // The int16_t cast restores the sign: 0x8000 becomes -1.0 and 0x7FFF ends just
                    // below 1.
                    out.samples[i] = static_cast<int16_t>(le16(p)) / 32768.0;
                } else if (tag == 3 && bits == 32) {
                    float f;
                    std::memcpy(&f, p, 4);
                    out.samples[i] = f;
                } else if (tag == 3 && bits == 64) {
                    double d;
                    std::memcpy(&d, p, 8);
                    out.samples[i] = d;
                } else {
                    return "unexpected sample format in " + path;
                }
            }
            return {};
        }
        // Chunks are padded to an even length and the size leaves the pad byte out: a size of 5
        // moves on by 6.
        at = body + size + (size & 1);
    }
    return "no data chunk in " + path;
}

void writeFloatWav(const std::string& path, int channels, int64_t rate,
                   const std::vector<float>& samples) {
    using namespace vh::testing;
    const auto ch = static_cast<uint32_t>(channels);
    const std::string b = wave(fmtChunk(3, ch, static_cast<uint32_t>(rate), 4 * ch, 32) +
                               chunk("data", rawBytes(samples)));
    std::ofstream out(hostPath(path), std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<int64_t> writeDrumTake(const std::string& path, int hits, double first,
                                   double spacing) {
    const char* const names[] = {"Kick-Hard.wav", "Snare-Hard.wav", "Tom1-Hard.wav",
                                 "Kick-Med.wav",  "Snare-Med.wav",  "Tom2-Hard.wav",
                                 "Kick-Soft.wav", "Snare-Soft.wav"};
    constexpr int64_t kRate = 48000;
    std::vector<Wav> kit;
    for (const char* name : names) {
        Wav w;
        // One missing or unreadable recording gives up here, before anything is written.
        if (!readWav(std::string(kKit) + name, w).empty()) return {};
        kit.push_back(std::move(w));
    }
    std::vector<int64_t> starts;
    const int64_t length = vh::roundToInt64(std::ceil((first + spacing * hits + 0.5) * kRate));
    std::vector<double> take(static_cast<size_t>(length), 0.0);
    for (int h = 0; h < hits; ++h) {
        const Wav& w = kit[static_cast<size_t>(h) % kit.size()];
        const int64_t start = vh::roundToInt64((first + spacing * h) * kRate);
        starts.push_back(start);
        // Linear interpolation from the recording's rate to 48 kHz, mixed
        // down to mono.
        const double step = static_cast<double>(w.rate) / kRate;
        // A 44.1 kHz recording has step 0.91875, so output frame 2 reads position 1.8375: p = 1, t
        // = 0.8375. Interpolation needs frame p + 1, so the hit ends before its last frame, or is
        // cut at the end of the take.
        for (int64_t i = 0; start + i < length; ++i) {
            const double pos = static_cast<double>(i) * step;
            const int64_t p = vh::roundToInt64(std::floor(pos));
            if (p + 1 >= w.frames()) break;
            const double t = pos - static_cast<double>(p);
            double v = 0;
            for (int c = 0; c < w.channels; ++c)
                v += (w.at(p, c) * (1 - t) + w.at(p + 1, c) * t) / w.channels;
            take[static_cast<size_t>(start + i)] += v;
        }
    }
    std::vector<float> samples(take.size());
    // Overlapping hits add up and can pass full scale, hence the clamp to -1..1.
    for (size_t i = 0; i < take.size(); ++i)
        samples[i] = static_cast<float>(std::fmax(-1.0, std::fmin(1.0, take[i])));
    writeFloatWav(path, 1, kRate, samples);
    return starts;
}

} // namespace vhtest
