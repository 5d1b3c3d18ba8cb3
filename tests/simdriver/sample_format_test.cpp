// The device's own sample converters, checked on byte patterns and against
// the engine's codec: what the device writes the engine reads exactly, and
// what the engine writes the device captures exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/sample_codec.hpp"
#include "sample_format.hpp"
#include "sim_support.hpp"

namespace {

// One sample in both directions: bytes is the exact memory image and value the exact double. The
// test compares with ==, so a new row needs a value the format holds without rounding.
struct Pattern {
    int32_t type;
    std::vector<unsigned char> bytes;
    double value;
};

class SimSampleBytes : public ::testing::TestWithParam<Pattern> {};

TEST_P(SimSampleBytes, EncodeAndDecode) {
    const Pattern& p = GetParam();
    // This must be an ASSERT: the buffer below is sized from the pattern, and a converter with a
    // wider sample would write past its end.
    ASSERT_EQ(simdriver::sampleBytes(p.type), static_cast<int32_t>(p.bytes.size()));
    // Room for two elements filled with 0xEE. The sample goes to index 1, which shows that the
    // index is scaled by the sample size.
    std::vector<unsigned char> buffer(p.bytes.size() * 2, 0xEE);
    simdriver::encodeSample(buffer.data(), 1, p.type, p.value);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin() + static_cast<long>(p.bytes.size()),
                                         buffer.end()),
              p.bytes);
    // The element before stays untouched.
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(simdriver::decodeSample(buffer.data(), 1, p.type), p.value);
}

// Integer rows are the stored integer divided by 2^(bits-1). Type 24 holds 0xFFFFC000 in
// little-endian order, which is -16384, and -16384 / 32768 = -0.5. Type 25 holds 0x00010000 =
// 65536, and with 18 bits 65536 / 131072 = 0.5. Types 8 and 11 are laid out the same way in
// big-endian order.
INSTANTIATE_TEST_SUITE_P(
    Formats, SimSampleBytes,
    ::testing::Values(
        Pattern{0, {0x80, 0x00}, -1.0}, Pattern{16, {0x00, 0x80}, -1.0},
        Pattern{16, {0xFF, 0x7F}, 32767.0 / 32768.0}, Pattern{1, {0x80, 0x00, 0x00}, -1.0},
        Pattern{17, {0x00, 0x00, 0x40}, 0.5}, Pattern{2, {0xC0, 0x00, 0x00, 0x00}, -0.5},
        Pattern{18, {0x00, 0x00, 0x00, 0x40}, 0.5}, Pattern{19, {0x00, 0x00, 0x80, 0x3F}, 1.0},
        Pattern{3, {0x3F, 0x80, 0x00, 0x00}, 1.0}, Pattern{20, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}, 0.5},
        Pattern{4, {0x3F, 0xE0, 0, 0, 0, 0, 0, 0}, 0.5},
        // Containers: the sample sign-extended over 32 bits.
        Pattern{24, {0x00, 0xC0, 0xFF, 0xFF}, -0.5}, Pattern{25, {0x00, 0x00, 0x01, 0x00}, 0.5},
        Pattern{26, {0x00, 0x00, 0xFC, 0xFF}, -0.5}, Pattern{27, {0x00, 0x00, 0x80, 0xFF}, -1.0},
        Pattern{8, {0xFF, 0xFF, 0xC0, 0x00}, -0.5}, Pattern{11, {0x00, 0x40, 0x00, 0x00}, 0.5}));

TEST(SimSampleFormat, ContainersIgnoreTheBitsAboveTheSample) {
    // Only the low 16 bits count: 0x8000 is -32768, hence -1.0. Reading the whole word would give
    // 98304 / 32768 = 3.0.
    const unsigned char word[4] = {0x00, 0x80, 0x01, 0x00}; // 0x00018000
    EXPECT_EQ(simdriver::decodeSample(word, 0, 24), -1.0);
}

TEST(SimSampleFormat, IntegersSaturateAndNanIsZero) {
    unsigned char b[4];
    simdriver::encodeSample(b, 0, 16, 1.0); // 32768 does not fit
    EXPECT_EQ(simdriver::decodeSample(b, 0, 16), 32767.0 / 32768.0);
    // Far below the range the sample stops at -32768, which reads back as exactly -1.0 and does
    // not wrap around.
    simdriver::encodeSample(b, 0, 16, -7.0);
    EXPECT_EQ(simdriver::decodeSample(b, 0, 16), -1.0);
    simdriver::encodeSample(b, 0, 18, std::nan(""));
    EXPECT_EQ(simdriver::decodeSample(b, 0, 18), 0.0);
}

TEST(SimSampleFormat, UnknownCodesHaveRoomForADoubleAndReadAsSilence) {
    EXPECT_EQ(simdriver::sampleBytes(21), 0);
    EXPECT_EQ(simdriver::storageBytes(21), 8);
    EXPECT_EQ(simdriver::storageBytes(-1), 8);
    // Two slots of 8 bytes. Encoding an unknown code at index 1 must clear bytes 8 to 15, whatever
    // the value passed in.
    std::vector<unsigned char> buffer(16, 0xAB);
    simdriver::encodeSample(buffer.data(), 1, 33, 0.5);
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin() + 8, buffer.end()),
              std::vector<unsigned char>(8, 0));
    // Slot 0 still holds 0xAB bytes, so the zero comes from the unknown code and not from the
    // memory.
    EXPECT_EQ(simdriver::decodeSample(buffer.data(), 0, 33), 0.0);
}

// The codes both sides know.
const int32_t kEngineCodes[] = {0, 1, 2, 16, 17, 18, 19, 20, 24, 25, 26, 27};

// Counts the bits of the sample, not of its container: type 24 fills 32 bits but carries 16. The
// default serves types 2 and 18; the float types land there too, but their result is not used.
int32_t bitsOf(int32_t type) {
    switch (type) {
    case 0:
    case 16:
    case 24:
        return 16;
    case 1:
    case 17:
    case 27:
        return 24;
    case 25:
        return 18;
    case 26:
        return 20;
    default:
        return 32;
    }
}

TEST(SimSampleFormat, TheEngineReadsExactlyWhatTheDeviceWrites) {
    std::mt19937_64 rng(7);
    for (int32_t type : kEngineCodes) {
        SCOPED_TRACE(type);
        // Values on the format's grid, the extremes included.
        const bool isFloat = type == 19 || type == 20;
        // Floats get a grid of 2^23 steps, which fits the 24 significant bits of a float, so type
        // 19 holds each value exactly. For 16 bits full is 32768 and the codes run from -32768 to
        // 32767. Division by a power of two is exact, which is why the test may compare with ==.
        const double full = isFloat ? 8388608.0 : std::ldexp(1.0, bitsOf(type) - 1);
        std::vector<double> values = {-1.0, 0.0, (full - 1) / full, -1.0 / full, 0.5};
        std::uniform_int_distribution<int64_t> code(-static_cast<int64_t>(full),
                                                    static_cast<int64_t>(full) - 1);
        for (int i = 0; i < 200; ++i) values.push_back(static_cast<double>(code(rng)) / full);
        // Eight bytes per value cover the widest type in the list, the double of type 20.
        std::vector<unsigned char> buffer(values.size() * 8);
        simdriver::encodeSamples(buffer.data(), type, values.data(),
                                 static_cast<int64_t>(values.size()));
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(vh::readSample(buffer.data(), static_cast<int64_t>(i), type), values[i]) << i;
    }
}

TEST(SimSampleFormat, TheDeviceCapturesExactlyWhatTheEngineWrites) {
    std::mt19937_64 rng(11);
    // The range goes past 1 on both sides so that the engine's clamping is covered as well.
    std::uniform_real_distribution<double> any(-1.2, 1.2);
    for (int32_t type : kEngineCodes) {
        SCOPED_TRACE(type);
        std::vector<double> values = {1.0, -1.0, 0.5, -0.5, 0.999999999, 1e-9, -0.0};
        for (int i = 0; i < 300; ++i) values.push_back(any(rng));
        std::vector<unsigned char> buffer(values.size() * 8);
        std::vector<double> decoded(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            vh::writeSample(buffer.data(), static_cast<int64_t>(i), type, values[i]);
        simdriver::decodeSamples(buffer.data(), type, decoded.data(),
                                 static_cast<int64_t>(values.size()));
        // The captured value is not simply the input, because the engine scales by one less than
        // the device divides by: -1.0 in 16 bits is stored as -32767 and captured as -32767 /
        // 32768.
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(decoded[i], simtest::engineWritten(values[i], type)) << values[i];
    }
}

} // namespace
