/*
 * Encodes known values into WAV, AIFF and FLAC and checks that the decoder gives them back, from
 * memory with decodeSampleBytes and from disk with decodeSample. The encoders come from the test
 * helpers, so the expected values are known to the last bit and no audio file has to be kept. The
 * last test turns to files that must be refused, each with an error that tells which file it was.
 */
#include "kit/sample_decoder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kit/encoded_audio.hpp"
#include "playback/scratch_dir.hpp"

namespace vh::kit {
namespace {

using testing::AudioSpec;
using testing::Container;

// Depth, channels and rate vary together with the container, so a mix-up between any two of them
// shows up in at least one row.
const AudioSpec kFormats[] = {
    {Container::Wav, 16, 1, 44100},  {Container::Wav, 24, 2, 48000},
    {Container::Wav, 32, 2, 96000},  {Container::Aiff, 16, 2, 44100},
    {Container::Aiff, 24, 1, 22050}, {Container::Flac, 16, 1, 44100},
    {Container::Flac, 24, 2, 48000},
};

TEST(SampleDecoder, DecodesEveryContainerExactly) {
    for (const AudioSpec& s : kFormats) {
        SCOPED_TRACE(testing::numbered("container ", static_cast<int>(s.container)) +
                     testing::numbered(" bits ", s.bits) +
                     testing::numbered(" channels ", s.channels));
        // Longer than one FLAC block, so several frames are joined.
        const int frames = 10000;
        auto values = testing::testValues(s, frames);
        std::string bytes = testing::encode(s, values);
        // Stops here if nothing was encoded; otherwise the decoder would be blamed for a failure
        // of the helper.
        ASSERT_FALSE(bytes.empty());
        auto r = decodeSampleBytes("x", reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size());
        ASSERT_TRUE(r.ok()) << r.error();
        const waveClip& clip = r.value();
        EXPECT_EQ(clip.Channels, s.channels);
        EXPECT_EQ(clip.SampleRate, s.rate);
        ASSERT_EQ(clip.Frames(), frames);
        // The product is made in double and rounded once to float, and the comparison is exact. A
        // 32-bit value can need more than the 24 significant bits of a float, so a decoder that
        // rounds at another point could differ in the last bit.
        const double scale = testing::scaleOf(s);
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(clip.Data[i], static_cast<float>(values[i] * scale)) << "sample " << i;
    }
}

// The name holds a space, and the file passes through the disk, which the in-memory test leaves
// out.
TEST(SampleDecoder, ReadsFromAPath) {
    testing::ScratchDir dir;
    AudioSpec s{Container::Flac, 16, 2, 44100};
    auto values = testing::testValues(s, 300);
    std::string path = dir.write("snare hit.flac", testing::encode(s, values));
    auto r = decodeSample(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().Frames(), 300);
}

// Each broken file is refused with its name in the message, never decoded
// into something half right.
TEST(SampleDecoder, NamesTheSampleThatCannotBeRead) {
    testing::ScratchDir dir;
    AudioSpec flac{Container::Flac, 16, 1, 44100};
    std::string good = testing::encode(flac, testing::testValues(flac, 20000));
    std::string damaged = good;
    // XOR with a non-zero value is certain to change the byte. The middle of the file lies in the
    // audio data, well past the header, so the damage appears only once decoding is under way.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
    // A well-formed WAV, so that the channel count is the only reason to refuse it.
    AudioSpec three{Container::Wav, 16, 3, 44100};
    std::string threeChannels = testing::encode(three, testing::testValues(three, 10));
    // Every row must give the common prefix with the full path; why is a fragment expected after
    // it. The cut file keeps a good header and loses the second half, so the decoder must notice
    // that frames are missing and not return a shorter clip.
    struct Case {
        const char* file;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"empty.wav", "", "empty file"},
        {"text.wav", "this is not audio at all, not even close", ""},
        {"damaged.flac", damaged, "FLAC"},
        {"cut.flac", good.substr(0, good.size() / 2), "FLAC"},
        {"three.wav", threeChannels, "3 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = dir.write(c.file, c.bytes);
        auto r = decodeSample(path);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("cannot read kit sample " + path + ": "), std::string::npos)
            << r.error();
        EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
    }
    // Nothing was written under this name. Only the name is required in the error, not its
    // wording.
    auto missing = decodeSample(dir.path("missing.wav"));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("missing.wav"), std::string::npos);
}

} // namespace
} // namespace vh::kit
