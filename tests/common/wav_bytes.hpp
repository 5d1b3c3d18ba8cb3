#pragma once
// Byte-level WAV builders for tests: files as they stand on disk, odd ones
// included.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vh::testing {

// prefix followed by n in decimal. Built by appending: GCC 12 at -O3 warns
// falsely (-Wrestrict) on a literal plus a temporary string.
inline std::string numbered(const std::string& prefix, long long n) {
    std::string out = prefix;
    out += std::to_string(n);
    return out;
}

inline std::string le16(uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

inline std::string le32(uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// A chunk as it stands in the file: id, declared size, body and the pad byte
// that an odd size calls for (left out when pad is false).
inline std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
    std::string out = id + le32(static_cast<uint32_t>(body.size())) + body;
    if (pad && body.size() % 2 != 0) out.push_back('\0');
    return out;
}

// A chunk header declaring `declared` bytes followed by only `body`.
inline std::string cutChunk(const std::string& id, uint32_t declared, const std::string& body) {
    return id + le32(declared) + body;
}

inline std::string fmtBody(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t blockAlign,
                           uint32_t bits) {
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * blockAlign) + le16(blockAlign) +
           le16(bits);
}

inline std::string fmtChunk(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t blockAlign,
                            uint32_t bits) {
    return chunk("fmt ", fmtBody(tag, channels, rate, blockAlign, bits));
}

// WAVE_FORMAT_EXTENSIBLE: cbSize, valid bits, channel mask and the
// sub-format GUID, whose first two bytes carry the real format tag.
inline std::string extensibleBody(uint32_t subFormat, uint32_t channels, uint32_t rate,
                                  uint32_t blockAlign, uint32_t bits) {
    static const char guidTail[] = "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
    return fmtBody(0xFFFE, channels, rate, blockAlign, bits) + le16(22) + le16(bits) + le32(3) +
           le16(subFormat) + std::string(guidTail, 14);
}

inline std::string wave(const std::string& chunks) {
    return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

inline std::string pcm16(const std::vector<int16_t>& samples) {
    std::string out;
    for (int16_t s : samples) out += le16(static_cast<uint16_t>(s));
    return out;
}

inline std::string pcm24(const std::vector<int32_t>& samples) {
    std::string out;
    for (int32_t s : samples) out += le32(static_cast<uint32_t>(s)).substr(0, 3);
    return out;
}

inline std::string pcm32(const std::vector<int32_t>& samples) {
    std::string out;
    for (int32_t s : samples) out += le32(static_cast<uint32_t>(s));
    return out;
}

template <typename T> std::string rawBytes(const std::vector<T>& values) {
    std::string out(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

} // namespace vh::testing
