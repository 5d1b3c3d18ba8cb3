#pragma once
// Little-endian PCM words read from bytes: the one decoder both the driver's
// sample codec (its LSB formats) and the WAV loader read samples and header
// fields with. Integers come back sign-extended, floats as stored; scaling
// is the caller's. On a little-endian processor each is a plain copy, which
// lets the compiler vectorise whole-buffer loops.
#include <bit>
#include <cstdint>
#include <cstring>

namespace vh::pcm {

inline uint16_t word16LE(const uint8_t* p) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    return static_cast<uint16_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8);
}

inline uint32_t word32LE(const uint8_t* p) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
    }
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t word64LE(const uint8_t* p) noexcept {
    return uint64_t{word32LE(p)} | uint64_t{word32LE(p + 4)} << 32;
}

inline int32_t int16LE(const uint8_t* p) noexcept {
    return static_cast<int16_t>(word16LE(p));
}

inline int32_t int24LE(const uint8_t* p) noexcept {
    const uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    return static_cast<int32_t>(u << 8) >> 8; // bit 23 is the sign
}

inline int32_t int32LE(const uint8_t* p) noexcept {
    return static_cast<int32_t>(word32LE(p));
}

inline float float32LE(const uint8_t* p) noexcept {
    const uint32_t w = word32LE(p);
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}

inline double float64LE(const uint8_t* p) noexcept {
    const uint64_t w = word64LE(p);
    double d;
    std::memcpy(&d, &w, sizeof d);
    return d;
}

} // namespace vh::pcm
