#include "engine/sample_codec.hpp"

#include <bit>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/pcm.hpp"
#include "support/rounding.hpp"

namespace vh {

namespace {

// Formats a driver may report that are neither in the table nor 4 bytes
// wide: one-byte DSD streams. A stray 32-bit store would land past the end
// of such a buffer, so nothing is written for them.
constexpr int32_t kDsdInt8LSB1 = 32;
constexpr int32_t kDsdInt8MSB1 = 33;
constexpr int32_t kDsdInt8NER8 = 40;

// Largest value stored: just below full scale, so that the 32-bit formats
// never reach their top code.
constexpr double kClampHigh = 0.999999999;

inline double clampSample(double v) {
    if (v > kClampHigh) v = kClampHigh;
    if (v < -1.0) v = -1.0;
    return v; // NaN passes; the integer formats turn it into 0
}

// Reading divides by 2^(n-1) (exact); writing multiplies by 2^(n-1) - 1.
template <int Bits> struct Scale {
    static constexpr double read = 1.0 / static_cast<double>(int64_t{1} << (Bits - 1));
    static constexpr double write = static_cast<double>((int64_t{1} << (Bits - 1)) - 1);
};

// Little-endian words are read with the shared PCM decoder (support/pcm.hpp).
inline uint32_t loadBE32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void storeLE32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
        return;
    }
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void storeBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Sign-extends the low `bits` bits of w.
template <int Bits> inline int32_t signExtend(uint32_t w) {
    const uint32_t m = uint32_t{1} << (Bits - 1);
    w &= (Bits == 32) ? 0xFFFFFFFFu : ((uint32_t{1} << Bits) - 1);
    return static_cast<int32_t>((w ^ m) - m);
}

template <int Bits> inline uint32_t quantize(double x) {
    // |x * scale| < 2^31, so the rounded value always fits n bits.
    return static_cast<uint32_t>(roundWithinInt32(clampSample(x) * Scale<Bits>::write));
}

// One converter per code: element size, read, write. Every path, per sample
// or per buffer, goes through these, so both give identical results.
struct Int16MSBFmt {
    static constexpr int size = 2;
    static double read(const uint8_t* p) {
        return signExtend<16>(uint32_t{p[0]} << 8 | p[1]) * Scale<16>::read;
    }
    static void write(uint8_t* p, double x) {
        const uint32_t v = quantize<16>(x);
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }
};
struct Int16LSBFmt {
    static constexpr int size = 2;
    static double read(const uint8_t* p) { return pcm::int16LE(p) * Scale<16>::read; }
    static void write(uint8_t* p, double x) {
        const uint32_t v = quantize<16>(x);
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
};
struct Int24MSBFmt {
    static constexpr int size = 3;
    static double read(const uint8_t* p) {
        return signExtend<24>(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]) * Scale<24>::read;
    }
    static void write(uint8_t* p, double x) {
        const uint32_t v = quantize<24>(x);
        p[0] = static_cast<uint8_t>(v >> 16);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v);
    }
};
struct Int24LSBFmt {
    static constexpr int size = 3;
    static double read(const uint8_t* p) { return pcm::int24LE(p) * Scale<24>::read; }
    static void write(uint8_t* p, double x) {
        const uint32_t v = quantize<24>(x);
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
    }
};
struct Int32MSBFmt {
    static constexpr int size = 4;
    static double read(const uint8_t* p) { return signExtend<32>(loadBE32(p)) * Scale<32>::read; }
    static void write(uint8_t* p, double x) { storeBE32(p, quantize<32>(x)); }
};
// Codes 18 and 24..27: a little-endian 32-bit word holding an n-bit sample in
// its low bits; the upper bits are ignored on reading and carry the sign on
// writing.
template <int Bits> struct Int32LSBFmt {
    static constexpr int size = 4;
    static double read(const uint8_t* p) {
        return signExtend<Bits>(pcm::word32LE(p)) * Scale<Bits>::read;
    }
    static void write(uint8_t* p, double x) { storeLE32(p, quantize<Bits>(x)); }
#if defined(__SSE2__)
    // Two samples at once, each with exactly write's operations: the most
    // common driver format, written for every output of every cycle.
    static void writeTwo(uint8_t* p, const double* x) {
        __m128d v = _mm_loadu_pd(x);
        // min and max keep a NaN only when it is their second operand.
        v = _mm_max_pd(_mm_set1_pd(-1.0), _mm_min_pd(_mm_set1_pd(kClampHigh), v));
        v = _mm_mul_pd(v, _mm_set1_pd(Scale<Bits>::write));
        v = _mm_and_pd(v, _mm_cmpord_pd(v, v)); // NaN gives 0
        const __m128i whole = _mm_cvttpd_epi32(v);
        const __m128d rest = _mm_sub_pd(v, _mm_cvtepi32_pd(whole));
        // The masks are -1 where true: subtracting one adds 1.
        const __m128i up = _mm_castpd_si128(_mm_cmpge_pd(rest, _mm_set1_pd(0.5)));
        const __m128i down = _mm_castpd_si128(_mm_cmple_pd(rest, _mm_set1_pd(-0.5)));
        const __m128i r = _mm_add_epi32(_mm_sub_epi32(whole, _mm_shuffle_epi32(up, 0x08)),
                                        _mm_shuffle_epi32(down, 0x08));
        if constexpr (std::endian::native == std::endian::little) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), r);
        } else {
            storeLE32(p, static_cast<uint32_t>(_mm_cvtsi128_si32(r)));
            storeLE32(p + 4, static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_epi64(r, 32))));
        }
    }
#endif
};
struct Float32LSBFmt {
    static constexpr int size = 4;
    static double read(const uint8_t* p) { return static_cast<double>(pcm::float32LE(p)); }
    static void write(uint8_t* p, double x) {
        const float f = static_cast<float>(clampSample(x)); // to nearest, ties to even
        uint32_t w;
        std::memcpy(&w, &f, sizeof w);
        storeLE32(p, w);
    }
};
struct Float64LSBFmt {
    static constexpr int size = 8;
    static double read(const uint8_t* p) { return pcm::float64LE(p); }
    static void write(uint8_t* p, double x) {
        const double d = clampSample(x);
        uint64_t w;
        std::memcpy(&w, &d, sizeof w);
        storeLE32(p, static_cast<uint32_t>(w));
        storeLE32(p + 4, static_cast<uint32_t>(w >> 32));
    }
};
// Any other code: reads as silence, writes a 32-bit zero.
struct UnknownFmt {
    static constexpr int size = 4;
    static double read(const uint8_t*) { return 0.0; }
    static void write(uint8_t* p, double) { storeLE32(p, 0); }
};

bool writesNothing(int32_t code) {
    return code == kDsdInt8LSB1 || code == kDsdInt8MSB1 || code == kDsdInt8NER8;
}

// Calls f with the converter of the code; the one place the code is decided.
template <typename F> inline void withFormat(int32_t code, F&& f) {
    switch (code) {
    case Int16MSB:
        f(Int16MSBFmt{});
        break;
    case Int24MSB:
        f(Int24MSBFmt{});
        break;
    case Int32MSB:
        f(Int32MSBFmt{});
        break;
    case Int16LSB:
        f(Int16LSBFmt{});
        break;
    case Int24LSB:
        f(Int24LSBFmt{});
        break;
    case Int32LSB:
        f(Int32LSBFmt<32>{});
        break;
    case Float32LSB:
        f(Float32LSBFmt{});
        break;
    case Float64LSB:
        f(Float64LSBFmt{});
        break;
    case Int32LSB16:
        f(Int32LSBFmt<16>{});
        break;
    case Int32LSB18:
        f(Int32LSBFmt<18>{});
        break;
    case Int32LSB20:
        f(Int32LSBFmt<20>{});
        break;
    case Int32LSB24:
        f(Int32LSBFmt<24>{});
        break;
    default:
        f(UnknownFmt{});
        break;
    }
}

} // namespace

int sampleBytes(int32_t code) {
    int bytes = 0;
    withFormat(code, [&](auto fmt) {
        using Fmt = decltype(fmt);
        if constexpr (!std::is_same_v<Fmt, UnknownFmt>) bytes = Fmt::size;
    });
    return bytes;
}

double readSample(const void* buffer, int64_t index, int32_t code) {
    double out = 0.0;
    withFormat(code, [&](auto fmt) {
        using Fmt = decltype(fmt);
        if constexpr (!std::is_same_v<Fmt, UnknownFmt>)
            out = Fmt::read(static_cast<const uint8_t*>(buffer) + index * Fmt::size);
    });
    return out;
}

void writeSample(void* buffer, int64_t index, int32_t code, double value) {
    if (writesNothing(code)) return;
    withFormat(code, [&](auto fmt) {
        using Fmt = decltype(fmt);
        Fmt::write(static_cast<uint8_t*>(buffer) + index * Fmt::size, value);
    });
}

void readSamples(const void* buffer, int32_t code, double* out, int64_t frames, int64_t first) {
    withFormat(code, [&](auto fmt) {
        using Fmt = decltype(fmt);
        if constexpr (std::is_same_v<Fmt, UnknownFmt>) {
            for (int64_t i = 0; i < frames; ++i) out[i] = 0.0;
        } else {
            const auto* p = static_cast<const uint8_t*>(buffer) + first * Fmt::size;
            for (int64_t i = 0; i < frames; ++i) out[i] = Fmt::read(p + i * Fmt::size);
        }
    });
}

void writeSamples(void* buffer, int32_t code, const double* in, int64_t frames, int64_t first) {
    if (writesNothing(code)) return;
    withFormat(code, [&](auto fmt) {
        using Fmt = decltype(fmt);
        auto* p = static_cast<uint8_t*>(buffer) + first * Fmt::size;
        int64_t i = 0;
        if constexpr (requires { Fmt::writeTwo(p, in); })
            for (; i + 2 <= frames; i += 2) Fmt::writeTwo(p + i * Fmt::size, in + i);
        for (; i < frames; ++i) Fmt::write(p + i * Fmt::size, in[i]);
    });
}

} // namespace vh
