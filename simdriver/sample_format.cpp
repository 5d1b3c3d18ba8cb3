/*
 * Converts samples between doubles and the raw bytes of a numbered sample format. The public
 * functions look up the format's Layout first; encodeOne and decodeOne then handle a single
 * element, and store and load put its bytes in the right order. That order comes from shifts, so
 * the result does not depend on the machine's own. Elements lie packed one after another, and
 * nothing is kept between calls.
 */
#include "sample_format.hpp"

#include <cstring>

#include "support/rounding.hpp"

namespace simdriver {

namespace {

struct Layout {
    int32_t bytes = 0; // element size; 0: unknown code
    int32_t bits = 0;  // integer sample width; 0: floating point
    bool bigEndian = false;
};

// Each little-endian code is its big-endian counterpart plus 16, so 1 and 17 are both packed
// 24-bit. Any other code gives zero bytes, which the callers test for.
Layout layoutOf(int32_t type) {
    switch (type) {
    case 0:
        return {2, 16, true}; // Int16MSB
    case 1:
        return {3, 24, true}; // Int24MSB
    case 2:
        return {4, 32, true}; // Int32MSB
    case 3:
        return {4, 0, true}; // Float32MSB
    case 4:
        return {8, 0, true}; // Float64MSB
    case 8:
        return {4, 16, true}; // Int32MSB16: 32-bit container
    case 9:
        return {4, 18, true}; // Int32MSB18
    case 10:
        return {4, 20, true}; // Int32MSB20
    case 11:
        return {4, 24, true}; // Int32MSB24
    case 16:
        return {2, 16, false};
    case 17:
        return {3, 24, false};
    case 18:
        return {4, 32, false};
    case 19:
        return {4, 0, false};
    case 20:
        return {8, 0, false};
    case 24:
        return {4, 16, false}; // Int32LSB16
    case 25:
        return {4, 18, false};
    case 26:
        return {4, 20, false};
    case 27:
        return {4, 24, false};
    default:
        return {};
    }
}

// The element's bytes as an unsigned number, most significant first.
uint64_t load(const unsigned char* p, int32_t bytes, bool bigEndian) {
    uint64_t v = 0;
    for (int32_t i = 0; i < bytes; ++i) {
        // Little-endian elements are walked from their last byte, so 34 12 and big-endian 12 34
        // both give 0x1234.
        unsigned char b = bigEndian ? p[i] : p[bytes - 1 - i];
        v = (v << 8) | b;
    }
    return v;
}

void store(unsigned char* p, int32_t bytes, bool bigEndian, uint64_t v) {
    for (int32_t i = 0; i < bytes; ++i) {
        unsigned char b = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
        p[bigEndian ? i : bytes - 1 - i] = b;
    }
}

double decodeOne(const unsigned char* p, const Layout& l) {
    uint64_t raw = load(p, l.bytes, l.bigEndian);
    if (l.bits == 0) {
        if (l.bytes == 4) {
            uint32_t u = static_cast<uint32_t>(raw);
            float f;
            // Copies the bit pattern; a conversion from the integer would change the value
            // instead.
            std::memcpy(&f, &u, sizeof f);
            return f;
        }
        double d;
        std::memcpy(&d, &raw, sizeof d);
        return d;
    }
    // The sample is the low `bits` bits; container bits above are ignored.
    uint64_t mask = (uint64_t{1} << l.bits) - 1;
    uint64_t low = raw & mask;
    int64_t c = static_cast<int64_t>(low);
    // A set top bit means a negative sample. For 16 bits, 0xC000 is 49152; less 65536 that is
    // -16384, and divided by 32768 it gives -0.5.
    if (low & (uint64_t{1} << (l.bits - 1))) c -= static_cast<int64_t>(uint64_t{1} << l.bits);
    return static_cast<double>(c) / static_cast<double>(uint64_t{1} << (l.bits - 1));
}

void encodeOne(unsigned char* p, const Layout& l, double v) {
    if (l.bits == 0) {
        if (l.bytes == 4) {
            float f = static_cast<float>(v);
            uint32_t u;
            std::memcpy(&u, &f, sizeof u);
            store(p, 4, l.bigEndian, u);
        } else {
            uint64_t u;
            std::memcpy(&u, &v, sizeof u);
            store(p, 8, l.bigEndian, u);
        }
        return;
    }
    // The range has one more step below zero than above. At 16 bits, 1.0 scales to 32768 and is
    // clamped to 32767, while -1.0 reaches -32768 exactly.
    const int64_t full = int64_t{1} << (l.bits - 1);
    int64_t c = vh::roundToInt64(v * static_cast<double>(full));
    if (c > full - 1) c = full - 1;
    if (c < -full) c = -full;
    // Containers hold the sample sign-extended over all 32 bits.
    store(p, l.bytes, l.bigEndian, static_cast<uint64_t>(c));
}

} // namespace

int32_t sampleBytes(int32_t type) {
    return layoutOf(type).bytes;
}

// The 8 bytes for an unknown code match what encodeSamples and encodeSample clear per frame, so
// the three must change together.
int32_t storageBytes(int32_t type) {
    int32_t n = layoutOf(type).bytes;
    return n > 0 ? n : 8;
}

void encodeSamples(void* buffer, int32_t type, const double* in, int64_t frames) {
    Layout l = layoutOf(type);
    auto* p = static_cast<unsigned char*>(buffer);
    if (l.bytes == 0) {
        std::memset(p, 0, static_cast<size_t>(frames) * 8);
        return;
    }
    // The step is the element size, so a buffer carries one channel, or interleaved samples if
    // frames counts all of them.
    for (int64_t i = 0; i < frames; ++i) encodeOne(p + i * l.bytes, l, in[i]);
}

void decodeSamples(const void* buffer, int32_t type, double* out, int64_t frames) {
    Layout l = layoutOf(type);
    const auto* p = static_cast<const unsigned char*>(buffer);
    for (int64_t i = 0; i < frames; ++i)
        out[i] = l.bytes == 0 ? 0.0 : decodeOne(p + i * l.bytes, l);
}

void encodeSample(void* buffer, int64_t index, int32_t type, double value) {
    Layout l = layoutOf(type);
    auto* p = static_cast<unsigned char*>(buffer);
    // The index still steps by 8 here, as in storageBytes, because the element size is 0.
    if (l.bytes == 0) {
        std::memset(p + index * 8, 0, 8);
        return;
    }
    encodeOne(p + index * l.bytes, l, value);
}

double decodeSample(const void* buffer, int64_t index, int32_t type) {
    Layout l = layoutOf(type);
    if (l.bytes == 0) return 0.0;
    return decodeOne(static_cast<const unsigned char*>(buffer) + index * l.bytes, l);
}

} // namespace simdriver
