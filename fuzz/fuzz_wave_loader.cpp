// The WAV loader on arbitrary bytes, written to a file in memory-backed
// storage, compared with a plain in-memory reading of the same bytes by the
// loader's rules: the same error text, a fault (vh::Fault) where a kept
// sample would lie past the data, or the same clip sample for sample, bit for
// bit. A clip that decodes is loaded a second time with its data chunk
// stretched past the loader's 256 KiB read pieces, so that frames split
// across two pieces are checked as well.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_common.hpp"
#include "playback/wave_loader.hpp"
#include "support/result.hpp"

namespace {

std::unique_ptr<vhfuzz::ScratchDir> scratch;

// The loader's read piece; stretched data chunks are made longer than this.
constexpr size_t kPieceBytes = 256 * 1024;

struct Decoded {
    int64_t channels = 0;
    int64_t rate = 0;
    std::vector<float> data;
};
struct Failed {
    std::string message;
};
struct Faulted {};
using Outcome = std::variant<Decoded, Failed, Faulted>;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Reading {
    Outcome outcome;
    // The data chunk the decode used: offset of its header, and its size.
    size_t dataHeader = 0;
    uint32_t dataSize = 0;
};

// The loader's rules, one step after the other, on bytes in memory.
Reading reference(const uint8_t* b, size_t n) {
    Reading r;
    if (n == 0) return r.outcome = Failed{"EOF"}, r;
    if (n < 12) return r.outcome = Failed{"unexpected EOF"}, r;
    if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
        return r.outcome = Failed{"ASIO TAVRI: seul WAV RIFF PCM/float est supporté"}, r;

    uint32_t tag = 0, channels = 0, rate = 0, align = 0, bits = 0;
    bool haveData = false;
    size_t dataAt = 0;
    size_t pos = 12;
    while (n - pos >= 8) {
        const size_t header = pos;
        const uint32_t size = le32(b + pos + 4);
        pos += 8;
        if (size > 0 && n - pos == 0) return r.outcome = Failed{"EOF"}, r;
        if (n - pos < size) return r.outcome = Failed{"unexpected EOF"}, r;
        const uint8_t* body = b + pos;
        pos += size;
        if (size % 2 != 0 && pos < n) ++pos; // the pad byte, if there is one
        if (std::memcmp(b + header, "fmt ", 4) == 0) {
            if (size >= 16) {
                tag = le16(body);
                channels = le16(body + 2);
                rate = le32(body + 4);
                align = le16(body + 12);
                bits = le16(body + 14);
                if (tag == 0xFFFE && size >= 40) tag = le16(body + 24);
            }
        } else if (std::memcmp(b + header, "data", 4) == 0) {
            haveData = true;
            dataAt = static_cast<size_t>(body - b);
            r.dataHeader = header;
            r.dataSize = size;
        }
        if (tag != 0 && haveData) break;
    }
    const uint64_t dataSize = haveData ? r.dataSize : 0;
    if (channels == 0 || rate < 8000 || align == 0 || dataSize == 0)
        return r.outcome = Failed{"WAV incomplet"}, r;
    if (tag != 1 && tag != 3)
        return r.outcome = Failed{"ASIO TAVRI: WAV compressé non supporté"}, r;
    const uint64_t frames = dataSize / align;
    const uint32_t kept = channels < 2 ? channels : 2;
    if (bits < 8) return r.outcome = Failed{"WAV bits invalide"}, r;

    Decoded clip;
    clip.channels = kept;
    clip.rate = rate;
    clip.data.resize(static_cast<size_t>(frames * kept));
    const uint8_t* data = b + dataAt;
    size_t out = 0;
    for (uint64_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < kept; ++c, ++out) {
            const uint64_t at = uint64_t{align} * f + uint64_t{bits / 8} * c;
            auto within = [&](uint64_t len) { return at + len <= dataSize; };
            const uint8_t* p = data + at;
            double value;
            if (tag == 3 && bits == 32) {
                if (!within(4)) return r.outcome = Faulted{}, r;
                std::memcpy(&clip.data[out], p, 4);
                continue;
            } else if (tag == 3 && bits == 64) {
                if (!within(8)) return r.outcome = Faulted{}, r;
                std::memcpy(&value, p, 8);
            } else if (bits == 16) {
                if (!within(2)) return r.outcome = Faulted{}, r;
                value = static_cast<int16_t>(le16(p)) * 0x1p-15;
            } else if (bits == 24) {
                if (!within(3)) return r.outcome = Faulted{}, r;
                int32_t v = static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16);
                if (v & 0x800000) v -= 0x1000000;
                value = v * 0x1p-23;
            } else if (tag == 1 && bits == 32) {
                if (!within(4)) return r.outcome = Faulted{}, r;
                value = static_cast<int32_t>(le32(p)) * 0x1p-31;
            } else {
                return r.outcome = Failed{"WAV " + std::to_string(bits) + "-bit non supporté"}, r;
            }
            clip.data[out] = static_cast<float>(value);
        }
    }
    r.outcome = std::move(clip);
    return r;
}

void check(const std::string& path, const uint8_t* bytes, size_t size, const Outcome& want) {
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    Outcome got;
    try {
        vh::Result<vh::waveClip> loaded = vh::loadWave(path);
        if (loaded.ok()) {
            got = Decoded{loaded.value().Channels, loaded.value().SampleRate,
                          std::move(loaded.value().Data)};
        } else {
            got = Failed{loaded.error()};
        }
    } catch (const vh::Fault&) {
        got = Faulted{};
    }

    if (const auto* w = std::get_if<Failed>(&want)) {
        const auto* g = std::get_if<Failed>(&got);
        vhfuzz::require(g != nullptr, "the load should fail", input);
        vhfuzz::require(g->message == w->message, ("wrong message: " + g->message).c_str(), input);
    } else if (std::holds_alternative<Faulted>(want)) {
        vhfuzz::require(std::holds_alternative<Faulted>(got), "the load should fault", input);
    } else {
        const auto& w2 = std::get<Decoded>(want);
        const auto* g = std::get_if<Decoded>(&got);
        if (g == nullptr) {
            const auto* f = std::get_if<Failed>(&got);
            vhfuzz::fail(f ? ("the load should succeed, failed: " + f->message).c_str()
                           : "the load should succeed, faulted",
                         input);
        }
        vhfuzz::require(g->channels == w2.channels, "channel count", input);
        vhfuzz::require(g->rate == w2.rate, "sample rate", input);
        vhfuzz::require(g->data.size() == w2.data.size(), "number of samples", input);
        vhfuzz::require(w2.data.empty() || std::memcmp(g->data.data(), w2.data.data(),
                                                       w2.data.size() * sizeof(float)) == 0,
                        "sample values", input);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = std::make_unique<vhfuzz::ScratchDir>("wave");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Reading plain = reference(data, size);
    check(scratch->write("input.wav", bytes), data, size, plain.outcome);

    // One input in sixteen that decodes (chosen by its bytes, so a run is
    // repeatable) is loaded again with its data chunk repeated just past one
    // read piece, so that frames may straddle two pieces; which ones follows
    // from the block align. Only some inputs: at a quarter megabyte each, all
    // of them would slow the run down many times over.
    const auto* clip = std::get_if<Decoded>(&plain.outcome);
    if (clip == nullptr || clip->data.empty()) return 0;
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    if (hash % 16 != 0) return 0;
    const size_t body = plain.dataHeader + 8;
    const size_t oldSize = plain.dataSize;
    const size_t newSize = kPieceBytes + 1 + hash / 16 % 8192;
    std::string repeated(bytes.substr(body, oldSize));
    while (repeated.size() < newSize) repeated.append(repeated);
    repeated.resize(newSize);
    std::string stretched(bytes.substr(0, plain.dataHeader + 4));
    vhfuzz::put32(stretched, static_cast<uint32_t>(newSize));
    stretched.append(repeated);
    stretched.append(bytes.substr(body + oldSize));
    const auto* s = reinterpret_cast<const uint8_t*>(stretched.data());
    const Reading longer = reference(s, stretched.size());
    check(scratch->write("stretched.wav", stretched), s, stretched.size(), longer.outcome);
    return 0;
}
