// The recording's file on its own: the sample words, the header of each
// layout (PCM or float, plain or extensible, RIFF or RF64) with its bext
// time reference, a file cut off between header rewrites, and libsndfile
// reading what the writer wrote.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "playback/scratch_dir.hpp"
#include "recording/take_file.hpp"
#include "recording/wave_file.hpp"

#if defined(ENGINE_HAVE_SNDFILE)
#include <sndfile.h>
#endif

namespace vh::testing {
namespace {

TEST(SampleWord, TwentyFourBitCodes) {
    struct Case {
        double value;
        int32_t code;
    };
    const double step = 1.0 / 8388608.0;
    const Case cases[] = {
        {0.0, 0},
        {step, 1},
        {-step, -1},
        {0.5, 4194304},
        {-1.0, -8388608},
        {8388607 * step, 8388607},
        {0.999999999, 8388607}, // the codec's top value
        {1.5, 8388607},
        {-3.0, -8388608},
        {0.4 * step, 0},
        {0.5 * step, 1}, // halves away from zero, as every rounding here
        {-0.5 * step, -1},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 8388607},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sampleWord(c.value, SampleFormat::Pcm24), c.code) << c.value;
    // Every code of a 24-bit grid comes back as itself.
    for (int32_t code = -8388608; code < 8388608; code += 4099)
        ASSERT_EQ(sampleWord(code * step, SampleFormat::Pcm24), code);
}

TEST(SampleWord, FloatKeepsTheValue) {
    for (double v : {0.0, 0.25, -1.0, 1.75, 3.0e-8}) {
        const int32_t w = sampleWord(v, SampleFormat::Float32);
        float f;
        std::memcpy(&f, &w, sizeof f);
        EXPECT_EQ(f, static_cast<float>(v));
    }
}

TEST(SampleFormatText, ReadsTheTwoFormats) {
    SampleFormat f = SampleFormat::Float32;
    EXPECT_TRUE(readSampleFormat("", f));
    EXPECT_EQ(f, SampleFormat::Pcm24);
    EXPECT_TRUE(readSampleFormat("32f", f));
    EXPECT_EQ(f, SampleFormat::Float32);
    EXPECT_TRUE(readSampleFormat("24", f));
    EXPECT_EQ(f, SampleFormat::Pcm24);
    for (const char* bad : {"16", "32", "f32", " 24", "24 "})
        EXPECT_FALSE(readSampleFormat(bad, f)) << bad;
}

// Frame i, channel c of the test's signal, as a word of the format.
int32_t testWord(int64_t i, int c, SampleFormat format) {
    const double v = std::sin(0.001 * static_cast<double>(i) * (c + 1)) * 0.9;
    return sampleWord(v, format);
}

// Writes `frames` frames in pieces, a header rewrite after each.
void writeFrames(WaveFileWriter& w, const WaveLayout& layout, int64_t from, int64_t frames) {
    std::vector<int32_t> words;
    for (int64_t i = from; i < from + frames; ++i)
        for (int c = 0; c < layout.channels; ++c) words.push_back(testWord(i, c, layout.format));
    std::vector<uint8_t> bytes(words.size() * (layout.format == SampleFormat::Pcm24 ? 3 : 4));
    packWords(words.data(), words.size(), layout.format, bytes.data());
    ASSERT_TRUE(w.append(bytes.data(), bytes.size())) << w.error();
}

void expectFrames(const TakeFile& t, SampleFormat format, int64_t frames) {
    ASSERT_EQ(t.frames, frames);
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < t.channels; ++c) {
            const int32_t want = testWord(i, c, format);
            if (format == SampleFormat::Pcm24) {
                ASSERT_EQ(t.code(i, c), want) << "frame " << i << " channel " << c;
            } else {
                float f;
                std::memcpy(&f, &want, sizeof f);
                ASSERT_EQ(t.value(i, c), f) << "frame " << i << " channel " << c;
            }
        }
}

struct LayoutCase {
    SampleFormat format;
    int channels;
    int64_t frames; // an odd count of 24-bit mono frames needs the pad byte
    uint16_t tag, subTag;
    int bits;
};

class WaveLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WaveLayouts, HeaderAndSamplesAsWritten) {
    const LayoutCase& k = GetParam();
    ScratchDir dir;
    const std::string path = dir.path("take.wav");
    WaveLayout layout;
    layout.format = k.format;
    layout.channels = k.channels;
    layout.sampleRate = 44100;
    layout.description = "sources=1,mix";
    layout.wallMillis = 1'700'000'000'000;
    WaveFileWriter w;
    ASSERT_EQ(w.create(path, layout), "");
    w.setTimeReference((int64_t{1} << 32) + 77); // both halves of the reference
    writeFrames(w, layout, 0, k.frames / 2);
    ASSERT_TRUE(w.writeHeader());
    writeFrames(w, layout, k.frames / 2, k.frames - k.frames / 2);
    ASSERT_TRUE(w.finish()) << w.error();

    const TakeFile t = readTake(path);
    ASSERT_EQ(t.error, "");
    EXPECT_FALSE(t.rf64);
    EXPECT_EQ(t.tag, k.tag);
    EXPECT_EQ(t.subTag, k.subTag);
    EXPECT_EQ(t.channels, k.channels);
    EXPECT_EQ(t.rate, 44100);
    EXPECT_EQ(t.bits, k.bits);
    EXPECT_EQ(t.hasFact, k.format == SampleFormat::Float32);
    EXPECT_EQ(t.timeReference, (uint64_t{1} << 32) + 77);
    EXPECT_EQ(t.description, "sources=1,mix");
    EXPECT_EQ(t.riffSize + 8, t.fileSize); // the pad byte counted and there
    EXPECT_EQ(t.fileSize % 2, 0u);
    expectFrames(t, k.format, k.frames);
}

INSTANTIATE_TEST_SUITE_P(Recording, WaveLayouts,
                         ::testing::Values(LayoutCase{SampleFormat::Pcm24, 1, 1001, 1, 1, 24},
                                           LayoutCase{SampleFormat::Pcm24, 2, 1000, 1, 1, 24},
                                           LayoutCase{SampleFormat::Pcm24, 10, 777, 0xFFFE, 1, 24},
                                           LayoutCase{SampleFormat::Float32, 2, 500, 3, 3, 32},
                                           LayoutCase{SampleFormat::Float32, 9, 333, 0xFFFE, 3,
                                                      32}));

TEST(WaveFile, CutOffBetweenHeaderRewritesReadsToTheLastRewrite) {
    ScratchDir dir;
    const std::string path = dir.path("cut.wav");
    WaveLayout layout;
    layout.channels = 3;
    WaveFileWriter w;
    ASSERT_EQ(w.create(path, layout), "");
    EXPECT_EQ(readTake(path).frames, 0); // a header alone is a valid empty file
    writeFrames(w, layout, 0, 480);
    ASSERT_TRUE(w.writeHeader());
    writeFrames(w, layout, 480, 960); // on disk, not yet in the header
    // A process killed here leaves this file.
    const TakeFile t = readTake(path);
    ASSERT_EQ(t.error, "");
    expectFrames(t, SampleFormat::Pcm24, 480);
    w.close();
}

TEST(WaveFile, BecomesRf64PastTheRiffLimit) {
    ScratchDir dir;
    const std::string path = dir.path("rf64.wav");
    WaveLayout layout;
    layout.channels = 2;
    layout.format = SampleFormat::Pcm24;
    // A limit of 10 kB stands for 4 GiB.
    WaveFileWriter w(10'000);
    ASSERT_EQ(w.create(path, layout), "");
    w.setTimeReference(123456);
    writeFrames(w, layout, 0, 1000); // 6 kB
    ASSERT_TRUE(w.writeHeader());
    EXPECT_FALSE(readTake(path).rf64);
    writeFrames(w, layout, 1000, 2001); // past 10 kB
    ASSERT_TRUE(w.finish());
    const TakeFile t = readTake(path);
    ASSERT_EQ(t.error, "");
    EXPECT_TRUE(t.rf64);
    EXPECT_EQ(t.riffSize + 8, t.fileSize);
    EXPECT_EQ(t.timeReference, 123456u);
    expectFrames(t, SampleFormat::Pcm24, 3001);
#if defined(ENGINE_HAVE_SNDFILE)
    // A reader of RF64 sees the same frames.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    EXPECT_EQ(info.frames, 3001);
    std::vector<int> samples(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_int(f, samples.data(), info.frames), info.frames);
    sf_close(f);
    for (int64_t i = 0; i < 3001; ++i)
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(samples[static_cast<size_t>(i * 2 + c)] >> 8,
                      testWord(i, c, SampleFormat::Pcm24));
#endif
}

TEST(WaveFile, AFileThatCannotBeCreatedSaysWhy) {
    ScratchDir dir;
    const std::string path = dir.path("no such folder/take.wav");
    WaveFileWriter w;
    EXPECT_NE(w.create(path, WaveLayout{}), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(w.create(dir.path(""), WaveLayout{}), ""); // a folder
}

} // namespace
} // namespace vh::testing
