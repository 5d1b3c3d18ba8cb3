// Sample format codec: reading and writing one sample of every driver format,
// and the whole-buffer forms against the per-sample rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"

namespace {

using vh::readSample;
using vh::readSamples;
using vh::writeSample;
using vh::writeSamples;
using Bytes = std::vector<uint8_t>;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bit patterns are compared where == is too weak or too strict: it takes -0.0 for 0.0, and finds a
// NaN unequal to itself. The copy through memcpy avoids reading a double through a pointer of
// another type.
uint64_t bitsOf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Gives failures readable bytes. Some tests compare these strings instead of the vectors, so that
// both sides are printed in hex.
std::string hexOf(const Bytes& b) {
    static const char h[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s += h[x >> 4];
        s += h[x & 15];
        s += ' ';
    }
    return s;
}

// Shifts instead of a memory copy fix the byte order whatever the host's: 0x00018000 becomes 00 80
// 01 00.
Bytes le32(uint32_t w) {
    return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
}
// The low word goes first, which keeps the eight bytes in little-endian order as a whole.
Bytes le64(uint64_t w) {
    Bytes b = le32(uint32_t(w)), hi = le32(uint32_t(w >> 32));
    b.insert(b.end(), hi.begin(), hi.end());
    return b;
}
Bytes floatBytes(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return le32(w);
}
Bytes doubleBytes(double d) {
    return le64(bitsOf(d));
}

// Bytes per sample, kept here apart from the codec so that a wrong stride there shows up. The
// default covers the 32-bit integers, the single-precision float and the 32-bit containers; it
// would also give 4 for an unknown code, so a new format of another size needs its own case.
int elementSize(int32_t code) {
    switch (code) {
    case 0:
    case 16:
        return 2;
    case 1:
    case 17:
        return 3;
    case 20:
        return 8;
    default:
        return 4;
    }
}

// The codes with a format of their own. Tests that must hold for each format loop over this list,
// and any code added here needs a matching size in elementSize.
const int32_t kKnownCodes[] = {0, 1, 2, 16, 17, 18, 19, 20, 24, 25, 26, 27};

TEST(SampleCodec, ReadsEachFormatByItsLayout) {
    struct Case {
        int32_t code;
        Bytes element;
        double value;
    };
    // Codes 0, 1 and 2 hold the most significant byte first, 16, 17 and 18 the least significant.
    // An n-bit integer is divided by 2^(n-1), so the lowest code gives exactly -1.0 and the
    // highest stays one step below 1.0. The divisors are powers of two, so the quotients are exact
    // and can be compared with ==.
    const Case cases[] = {
        {0, {0x80, 0x00}, -1.0},
        {0, {0x7F, 0xFF}, 32767.0 / 32768},
        {0, {0x00, 0x01}, 1.0 / 32768},
        {0, {0xFF, 0xFF}, -1.0 / 32768},
        {16, {0x00, 0x80}, -1.0},
        {16, {0xFF, 0x7F}, 32767.0 / 32768},
        {16, {0x01, 0x00}, 1.0 / 32768},
        {1, {0x80, 0x00, 0x00}, -1.0},
        {1, {0x7F, 0xFF, 0xFF}, 8388607.0 / 8388608},
        {1, {0x00, 0x00, 0x01}, 1.0 / 8388608},
        {17, {0x00, 0x00, 0x80}, -1.0},
        {17, {0xFF, 0xFF, 0x7F}, 8388607.0 / 8388608},
        {17, {0xFF, 0xFF, 0xFF}, -1.0 / 8388608},
        {2, {0x80, 0x00, 0x00, 0x00}, -1.0},
        {2, {0x7F, 0xFF, 0xFF, 0xFF}, 2147483647.0 / 2147483648.0},
        {2, {0x00, 0x00, 0x00, 0x01}, 1.0 / 2147483648.0},
        {18, le32(0x80000000u), -1.0},
        {18, le32(0x7FFFFFFFu), 2147483647.0 / 2147483648.0},
        {18, le32(0xFFFFFFFFu), -1.0 / 2147483648.0},
        // 32-bit containers: only the low n bits count.
        {24, le32(0x00018000u), -1.0},
        {24, le32(0xFFFF7FFFu), 32767.0 / 32768},
        {24, le32(0x12340001u), 1.0 / 32768},
        {25, le32(0x00020000u), -1.0},
        {25, le32(0xFFFC0001u), 1.0 / 131072},
        {25, le32(0x0001FFFFu), 131071.0 / 131072},
        {26, le32(0x00080000u), -1.0},
        {26, le32(0xFFF7FFFFu), 524287.0 / 524288},
        {27, le32(0xFF800000u), -1.0},
        {27, le32(0x00800000u), -1.0},
        {27, le32(0x017FFFFFu), 8388607.0 / 8388608},
        {19, floatBytes(0.25f), 0.25},
        {19, floatBytes(-1.5f), -1.5}, // stored values are returned as they are
        {19, floatBytes(0.1f), static_cast<double>(0.1f)},
        {20, doubleBytes(0.1), 0.1},
        {20, doubleBytes(-3.0), -3.0},
    };
    for (const auto& c : cases) {
        // At index 2, so that the element's offset is checked too.
        Bytes buf(3 * c.element.size(), 0xA5);
        // A three-byte sample lands at byte 6 of 9. The 0xA5 filler before it makes a read at a
        // wrong offset give another value.
        std::copy(c.element.begin(), c.element.end(), buf.begin() + 2 * c.element.size());
        EXPECT_EQ(readSample(buf.data(), 2, c.code), c.value)
            << "code " << c.code << " bytes " << hexOf(c.element);
    }
}

TEST(SampleCodec, ReadsFloatSpecialsUnchanged) {
    Bytes f = floatBytes(std::numeric_limits<float>::infinity());
    EXPECT_EQ(readSample(f.data(), 0, 19), kInf);
    f = floatBytes(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(readSample(f.data(), 0, 19)));
    // The smallest denormal catches a conversion that flushes tiny values to zero.
    f = floatBytes(std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(readSample(f.data(), 0, 19), std::numeric_limits<float>::denorm_min());
    Bytes d = doubleBytes(-0.0);
    // Compared as bits because == would also accept +0.0, a lost sign.
    EXPECT_EQ(bitsOf(readSample(d.data(), 0, 20)), bitsOf(-0.0));
}

TEST(SampleCodec, UnknownCodesReadAsSilence) {
    // The contents are not zero, so silence has to come from the unknown code and not from the
    // data. The comparison of bits asks for +0.0.
    Bytes buf(64, 0x7F);
    for (int32_t code : {3, 4, 8, 21, 23, 28, 32, -1, -2147483647 - 1, 2147483647})
        EXPECT_EQ(bitsOf(readSample(buf.data(), 3, code)), bitsOf(0.0)) << "code " << code;
}

TEST(SampleCodec, SixteenBitReadingIsExactForEveryCode) {
    for (uint32_t c = 0; c < 65536; ++c) {
        // The cast takes the 16 bits as two's complement: 0x8000 becomes -32768 and so -1.0.
        const double want = static_cast<int16_t>(c) / 32768.0;
        const Bytes be{uint8_t(c >> 8), uint8_t(c)};
        const Bytes le{uint8_t(c), uint8_t(c >> 8)};
        // The upper half holds noise that the container format has to ignore; sign or value taken
        // from it would fail here.
        const Bytes box = le32(c | 0xABCD0000u);
        ASSERT_EQ(readSample(be.data(), 0, 0), want);
        ASSERT_EQ(readSample(le.data(), 0, 16), want);
        ASSERT_EQ(readSample(box.data(), 0, 24), want);
    }
}

// What writeSample leaves in the element at index 1 of a buffer of three.
Bytes written(int32_t code, double value) {
    // The size comes from elementSize, so this helper is meant for the known codes. The checks
    // below are EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    const int size = elementSize(code);
    Bytes buf(3 * size, 0xA5);
    writeSample(buf.data(), 1, code, value);
    // Neighbouring elements stay as they were.
    for (int i = 0; i < size; ++i) {
        // Both neighbours are checked, the element before and the one after, so a write that is
        // too wide or misplaced fails for whichever test called this.
        EXPECT_EQ(buf[i], 0xA5) << "code " << code;
        EXPECT_EQ(buf[2 * size + i], 0xA5) << "code " << code;
    }
    return Bytes(buf.begin() + size, buf.begin() + 2 * size);
}

TEST(SampleCodec, WritesEachFormatWithClampAndRounding) {
    struct Case {
        int32_t code;
        double value;
        Bytes element;
    };
    // Writing clamps to [-1.0, 0.999999999] and scales by 2^(n-1) - 1, one less than the divisor
    // used for reading. With 16 bits the upper bound still rounds to 32767, but with 32 bits it
    // gives 2147483644.85, hence 2147483645. A single-precision float has no value that close to
    // 1.0 and stores 1.0, while a double keeps 0.999999999.
    const Case cases[] = {
        {16, 1.5, {0xFF, 0x7F}},  // clamped: 32767
        {16, -1.5, {0x01, 0x80}}, // -32767, never -32768
        {16, 0.5, {0x00, 0x40}},  // 16383.5 rounds away from zero to 16384
        {16, -0.5, {0x00, 0xC0}}, // -16384
        {16, 0.0, {0x00, 0x00}},
        {16, -0.0, {0x00, 0x00}},
        {16, 1.0 / 32767, {0x01, 0x00}},
        {16, 0.4999 / 32767, {0x00, 0x00}},
        {16, -1.0 / 32767, {0xFF, 0xFF}},
        {0, 0.5, {0x40, 0x00}},
        {0, -1.0, {0x80, 0x01}},
        {0, 0.999999999, {0x7F, 0xFF}},
        {17, 1.0, {0xFF, 0xFF, 0x7F}},
        {17, -1.0, {0x01, 0x00, 0x80}},
        {17, 0.5, {0x00, 0x00, 0x40}}, // 4194303.5 -> 4194304
        {17, -0.5, {0x00, 0x00, 0xC0}},
        {1, 1.0, {0x7F, 0xFF, 0xFF}},
        {1, -0.5, {0xC0, 0x00, 0x00}},
        {18, 1.0, le32(2147483645u)}, // 0.999999999 * (2^31 - 1), rounded
        {18, -1.0, le32(static_cast<uint32_t>(-2147483647))},
        {18, 0.5, le32(1073741824u)},
        {2, 1.0, {0x7F, 0xFF, 0xFF, 0xFD}},
        {2, -1.0, {0x80, 0x00, 0x00, 0x01}},
        // Containers: the whole 32-bit word, sign repeated above the sample.
        {24, -0.5, le32(0xFFFFC000u)},
        {24, 1.0, le32(0x00007FFFu)},
        {25, -1.0, le32(static_cast<uint32_t>(-131071))},
        {25, 1.0, le32(131071u)},
        {26, -1.0, le32(static_cast<uint32_t>(-524287))},
        {26, 0.5, le32(262144u)},
        {27, -1.0, le32(static_cast<uint32_t>(-8388607))},
        {27, 1.0, le32(8388607u)},
        // Floats: clamped, then stored; single precision rounds to nearest even.
        {19, 1.0, floatBytes(1.0f)},
        {19, 0.999999999, floatBytes(1.0f)},
        {19, -7.0, floatBytes(-1.0f)},
        {19, 0.1, floatBytes(0.1f)},
        {19, 1.0 + 0x1p-24, floatBytes(1.0f)},
        {19, 0x1.000001p-1, floatBytes(0.5f)},           // a tie, to the even neighbour
        {19, 0x1.000003p-1, floatBytes(0x1.000004p-1f)}, // a tie, rounded up to even
        {20, 1.0, doubleBytes(0.999999999)},
        {20, -1.0000001, doubleBytes(-1.0)},
        {20, 0.123456789, doubleBytes(0.123456789)},
        {20, -0.0, doubleBytes(-0.0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hexOf(written(c.code, c.value)), hexOf(c.element))
            << "code " << c.code << " value " << c.value;
}

TEST(SampleCodec, InfinitiesWriteLikeTheClampBoundsAndNaNGivesSilence) {
    for (int32_t code : kKnownCodes) {
        EXPECT_EQ(written(code, kInf), written(code, 0.999999999)) << "code " << code;
        EXPECT_EQ(written(code, -kInf), written(code, -1.0)) << "code " << code;
        // NaN becomes zero bytes in the integer formats alone; the two float formats store it as
        // NaN. It is tested with isnan because NaN equals nothing, and its exact bits are not laid
        // down here.
        if (code == 19 || code == 20) {
            EXPECT_TRUE(std::isnan(readSample(written(code, kNaN).data(), 0, code)))
                << "code " << code;
        } else {
            EXPECT_EQ(written(code, kNaN), Bytes(elementSize(code), 0)) << "code " << code;
        }
    }
}

TEST(SampleCodec, UnknownCodesWriteAThirtyTwoBitZeroAtFourTimesTheIndex) {
    for (int32_t code : {3, 4, 8, 11, 21, 28, -1, 2147483647}) {
        Bytes buf(16, 0xA5);
        // The value is not zero, so the expected zeros show that it is dropped. Index 2 puts them
        // at bytes 8 to 11, and the other twelve bytes must keep their filler.
        writeSample(buf.data(), 2, code, 0.75);
        Bytes want(16, 0xA5);
        std::fill(want.begin() + 8, want.begin() + 12, 0);
        EXPECT_EQ(hexOf(buf), hexOf(want)) << "code " << code;
    }
}

TEST(SampleCodec, OneByteDsdFormatsAreLeftUntouched) {
    // Four bytes at 4 * index would run past a buffer of one byte per frame.
    for (int32_t code : {32, 33, 40}) {
        Bytes buf(4, 0x69);
        // Index 3 is the last byte of this buffer, where the rule for unknown codes would write at
        // bytes 12 to 15. The whole-buffer form below has to hold back in the same way.
        writeSample(buf.data(), 3, code, 0.5);
        const double in[4] = {0.1, 0.2, 0.3, 0.4};
        writeSamples(buf.data(), code, in, 4);
        EXPECT_EQ(buf, Bytes(4, 0x69)) << "code " << code;
    }
}

TEST(SampleCodec, ReadingThenWritingLosesOneStepAtFullScale) {
    // 32767 / 32768 is above the write scale's 32767 / 32767 - 1 step.
    const Bytes full{0xFF, 0x7F};
    // 32767 / 32768 * 32767 is about 32766.00003, which rounds to 32766, or FE 7F.
    EXPECT_EQ(written(16, readSample(full.data(), 0, 16)), (Bytes{0xFE, 0x7F}));
    // Small codes come back unchanged.
    for (int c : {-16384, -1, 0, 1, 100, 16383}) {
        // The two scales pull a code c towards zero by c / 32768 of a step. Up to half scale that
        // is at most half a step, and rounding restores it: -16384 becomes -16383.5 and rounds
        // away from zero, back to -16384.
        const Bytes e{uint8_t(c), uint8_t(c >> 8)};
        EXPECT_EQ(written(16, readSample(e.data(), 0, 16)), e) << c;
    }
}

// Values that stress the clamp and the rounding, then random ones.
std::vector<double> testValues(std::mt19937_64& rng, size_t n) {
    // These 19 fixed values come first whatever n is, so n has to be at least 19 for the result to
    // have exactly n entries. The callers ask for 509 and 4000.
    std::vector<double> v{0.0,
                          -0.0,
                          1.0,
                          -1.0,
                          0.5,
                          -0.5,
                          0.999999999,
                          0.9999999991,
                          1e-300,
                          -1e-300,
                          kInf,
                          -kInf,
                          kNaN,
                          2.0,
                          -2.0,
                          16383.5 / 32767,
                          -16383.5 / 32767,
                          0.1,
                          std::numeric_limits<double>::denorm_min()};
    // The range goes past 1.0 on both sides so that some of the random values reach the clamp.
    std::uniform_real_distribution<double> unit(-1.2, 1.2);
    while (v.size() < n) {
        const double x = unit(rng);
        // Exact halfway points of each integer scale.
        switch (rng() % 4) {
        // Moves x to a whole step of the 16-bit scale plus half a step: 0.1 is 3276.7 steps,
        // rounded to 3277, so the value pushed lies at about 3277.5. The next case does the same
        // for 24 bits.
        case 0:
            v.push_back(std::round(x * 32767) / 32767 + 0.5 / 32767);
            break;
        case 1:
            v.push_back(std::round(x * 8388607) / 8388607 + 0.5 / 8388607);
            break;
        default:
            v.push_back(x);
            break;
        }
    }
    return v;
}

TEST(SampleCodec, WholeBufferFormsEqualThePerSampleRules) {
    std::mt19937_64 rng(77);
    const int64_t frames = 509; // odd, so nothing relies on a multiple of a vector width
    for (int32_t code : {0, 1, 2, 16, 17, 18, 19, 20, 24, 25, 26, 27, 3, 4, 21, -1, 32}) {
        // Eight bytes is the widest element, so one size serves each code in the list, the unknown
        // ones included.
        const size_t bytes = static_cast<size_t>(frames) * 8 + 16; // room for any element
        // Reading: random contents, floats included (NaN patterns too).
        Bytes src(bytes);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        // The 123.0 is a marker: a frame that readSamples skips keeps it and differs from the
        // per-sample result.
        std::vector<double> one(frames), all(frames, 123.0);
        for (int64_t i = 0; i < frames; ++i) one[i] = readSample(src.data(), i, code);
        readSamples(src.data(), code, all.data(), frames);
        for (int64_t i = 0; i < frames; ++i)
            ASSERT_EQ(bitsOf(one[i]), bitsOf(all[i])) << "code " << code << " frame " << i;

        // Writing.
        const std::vector<double> in = testValues(rng, frames);
        // Both buffers start with the same filler, so comparing them whole also covers the bytes
        // behind the last sample. With a 16-bit code 1018 bytes are written and the other 3070
        // must still match.
        Bytes a(bytes, 0x5A), b(bytes, 0x5A);
        for (int64_t i = 0; i < frames; ++i) writeSample(a.data(), i, code, in[i]);
        writeSamples(b.data(), code, in.data(), frames);
        ASSERT_EQ(a, b) << "code " << code;

        // From an index inside the buffer, as the passes do block by block.
        const int64_t first = 200;
        // The last argument is the first frame within the driver's buffer. The array of doubles is
        // not shifted by it: its entry 0 belongs to frame 200.
        std::vector<double> tail(frames - first, 123.0);
        readSamples(src.data(), code, tail.data(), frames - first, first);
        for (int64_t i = first; i < frames; ++i)
            ASSERT_EQ(bitsOf(one[i]), bitsOf(tail[i - first])) << "code " << code << " frame " << i;
        Bytes c(bytes, 0x5A);
        // Two calls, of 200 and 309 frames, must leave the same bytes as the single pass; a gap or
        // an overlap where they meet would show up against a.
        writeSamples(c.data(), code, in.data(), first);
        writeSamples(c.data(), code, in.data() + first, frames - first, first);
        ASSERT_EQ(a, c) << "code " << code;
    }
}

TEST(SampleCodec, WholeBufferFormsDoNothingForNoFrames) {
    Bytes buf(8, 0x5A);
    // One variable serves as target for the read and source for the write; its value and the
    // buffer's filler show afterwards whether either call touched anything.
    double out = 7.0;
    for (int32_t code : kKnownCodes) {
        readSamples(buf.data(), code, &out, 0);
        writeSamples(buf.data(), code, &out, 0);
    }
    EXPECT_EQ(out, 7.0);
    EXPECT_EQ(buf, Bytes(8, 0x5A));
}

TEST(SampleCodec, WrittenIntegersStayWithinTheSymmetricRange) {
    // Every integer format: the codes written run from -(2^(n-1) - 1) to
    // 2^(n-1) - 1, and reading one back lands within the two scales' gap plus
    // half a step: under two steps of the coarsest format.
    std::mt19937_64 rng(5);
    const std::vector<double> values = testValues(rng, 4000);
    for (int32_t code : {0, 1, 2, 16, 17, 18, 24, 25, 26, 27}) {
        for (double x : values) {
            const Bytes e = written(code, x);
            const double back = readSample(e.data(), 0, code);
            // Reading gives -1.0 just for the code -2^(n-1), so a result strictly above it shows
            // that this code was not written.
            ASSERT_GT(back, -1.0) << "code " << code << " value " << x;
            // NaN has to leave before the clamp below: fmax(NaN, -1.0) returns -1.0, which would
            // then be compared with the silence that was written.
            if (std::isnan(x)) {
                ASSERT_EQ(back, 0.0);
                continue;
            }
            const double clamped = std::fmin(std::fmax(x, -1.0), 0.999999999);
            // The worst case is 16 bits near full scale: 1.0 is written as 32767 and read back as
            // 0.99997, one step of about 0.00003 lower. Rounding can add half a step, and the
            // bound is about 0.00006.
            ASSERT_LE(std::fabs(back - clamped), 2.0 / 32767) << "code " << code << " " << x;
        }
    }
}

} // namespace

TEST(Rounding, EveryFormRoundsHalvesAwayFromZero) {
    struct Case {
        double x;
        int32_t rounded;
    };
    // The whole numbers stay within plus and minus 2147483647, so the same table fits the 32-bit
    // and the 64-bit forms. NaN has to give 0 in each of the three.
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.5, 1},
        {-0.5, -1},
        {1.5, 2},
        {-2.5, -3},
        // Just below a half: a sum with 0.5 would round it up.
        {0x1.fffffffffffffp-2, 0},
        {-0x1.fffffffffffffp-2, 0},
        {1073741823.5, 1073741824},
        {-1073741824.5, -1073741825},
        {2147483646.5, 2147483647},
        {-2147483646.5, -2147483647},
        {2147483647.0, 2147483647},
        {-2147483647.0, -2147483647},
        {2147483646.4999998, 2147483646},
        {1e-300, 0},
        {-7.25, -7},
        {std::nan(""), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vh::roundWithinInt32(c.x), c.rounded) << c.x;
        EXPECT_EQ(vh::roundToInt32(c.x), c.rounded) << c.x;
        EXPECT_EQ(vh::roundToInt64(c.x), c.rounded) << c.x;
    }
    // Elsewhere as the library-based form rounds.
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> any(-2147483647.0, 2147483647.0);
    for (int i = 0; i < 100000; ++i) {
        // Halves' neighbours as often as plain values.
        double x = any(rng);
        // For even i, x moves to the half in its unit interval and then one representable double
        // off it: towards zero when i is a multiple of 4, otherwise towards the old x. With i = 2,
        // 7.8 becomes the double just above 7.5 and 7.2 the one just below, where a careless
        // rounding goes wrong first.
        if (i % 2 == 0) x = std::nextafter(std::floor(x) + 0.5, i % 4 == 0 ? 0.0 : x);
        ASSERT_EQ(vh::roundWithinInt32(x), vh::roundToInt32(x)) << x;
    }
}
