// The device's WAV files: input files in the usual variants, and the 64-bit
// float capture that keeps every code exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "common/wav_bytes.hpp"
#include "sim_support.hpp"
#include "wav.hpp"

namespace {

// A WAV file with the given format and data, after optional chunks.
std::string wavFile(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                    const std::string& data, bool extensible = false,
                    const std::string& before = "") {
    using namespace vh::testing;
    // Bytes per frame: 2 channels of 16 bits give 4. The division rounds down, so the 12-bit mono
    // file of the refusal test gets 1.
    const uint32_t align = channels * bits / 8u;
    return wave(before +
                chunk("fmt ", extensible ? extensibleBody(tag, channels, rate, align, bits)
                                         : fmtBody(tag, channels, rate, align, bits)) +
                chunk("data", data));
}

TEST(SimWav, ReadsTheUsualVariants) {
    using namespace vh::testing;
    const std::string pcm16 =
        le16(0x8000) /* left -1 */ + le16(0x4000) /* right 0.5 */ + le16(0x7FFF) + le16(0x0001);
    // Placed before the format chunk, so the reader has to skip an unknown chunk and its pad byte
    // to find the rest.
    const std::string list = chunk("LIST", "abc"); // odd size, padded
    auto w = simdriver::parseWav(wavFile(1, 2, 44100, 16, pcm16, false, list));
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w.value().channels, 2);
    EXPECT_EQ(w.value().sampleRate, 44100);
    EXPECT_EQ(w.value().frames, 2);
    EXPECT_EQ(w.value().at(0, 0), -1.0);
    EXPECT_EQ(w.value().at(0, 1), 0.5);
    EXPECT_EQ(w.value().at(1, 0), 32767.0 / 32768.0);

    // The low three bytes in file order are 00 00 C0. Read as a signed 24-bit number that is
    // -4194304, and divided by 8388608 it gives -0.5.
    const std::string pcm24 = le32(0xC00000).substr(0, 3);
    auto w24 = simdriver::parseWav(wavFile(1, 1, 48000, 24, pcm24, true));
    ASSERT_TRUE(w24.ok()) << w24.error();
    EXPECT_EQ(w24.value().at(0, 0), -0.5);

    // The length is given because the first byte is zero and would otherwise end the string. 8-bit
    // WAV samples are unsigned around 128, so 0, 128 and 192 become -1, 0 and 0.5.
    std::string u8("\x00\x80\xC0", 3);
    auto w8 = simdriver::parseWav(wavFile(1, 1, 8000, 8, u8));
    ASSERT_TRUE(w8.ok());
    EXPECT_EQ(w8.value().samples, (std::vector<double>{-1.0, 0.0, 0.5}));

    float f = -0.25f;
    std::string f32(reinterpret_cast<const char*>(&f), 4);
    auto wf = simdriver::parseWav(wavFile(3, 1, 48000, 32, f32, true));
    ASSERT_TRUE(wf.ok());
    EXPECT_EQ(wf.value().at(0, 0), -0.25);
}

TEST(SimWav, RefusesWhatItCannotRead) {
    EXPECT_EQ(simdriver::parseWav("RIFX").error(), "not a RIFF WAVE file");
    EXPECT_EQ(simdriver::parseWav(wavFile(1, 1, 48000, 12, "ab")).error(),
              "12-bit PCM is not supported");
    EXPECT_EQ(simdriver::parseWav(wavFile(2, 1, 48000, 16, "ab")).error(), "unsupported format 2");
    std::string noData = wavFile(1, 1, 48000, 16, "");
    // An empty data chunk is just its 8-byte header, so cutting 8 bytes leaves a file that ends
    // after the format chunk.
    noData.resize(noData.size() - 8);
    EXPECT_EQ(simdriver::parseWav(noData).error(), "no data chunk");
}

TEST(SimWav, DataCutShortIsReadAsFarAsItGoes) {
    std::string pcm16;
    for (int i = 0; i < 4; ++i) pcm16 += vh::testing::le16(static_cast<uint32_t>(i * 0x1000));
    std::string file = wavFile(1, 1, 48000, 16, pcm16);
    // Five of the eight data bytes remain: two whole samples and a stray byte, which must not
    // become a frame.
    file.resize(file.size() - 3); // one and a half samples missing
    auto w = simdriver::parseWav(file);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value().frames, 2);
}

TEST(SimWav, CaptureKeepsEveryValueAndItsHeaderIsCurrentAfterFlush) {
    const std::string path = simtest::dataPath("wav_capture_roundtrip.wav");
    simdriver::WavWriter writer;
    ASSERT_EQ(writer.open(path, 3, 44100), "");
    // Values that a narrower format would lose: 0.999999999 rounds to 1 in a 32-bit float, and
    // 1e-300 falls to zero there. The six values form two frames of three channels.
    const double frames[] = {-1.0, 0.5, 1.0 / 8388608, 0.999999999, -0.0, 1e-300};
    writer.write(frames, 2);
    writer.flush();
    // Read while the writer is still open, so the frame count must already be right in the header
    // after flush().
    auto mid = simdriver::readWav(path);
    ASSERT_TRUE(mid.ok()) << mid.error();
    EXPECT_EQ(mid.value().frames, 2);
    // Writes the first three values again as a third frame, which shows that writing goes on at
    // the end after a flush.
    writer.write(frames, 1);
    writer.close();
    auto w = simdriver::readWav(path);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_TRUE(w.value().isFloat);
    EXPECT_EQ(w.value().bitsPerSample, 64);
    EXPECT_EQ(w.value().channels, 3);
    EXPECT_EQ(w.value().sampleRate, 44100);
    ASSERT_EQ(w.value().frames, 3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(w.value().samples[static_cast<size_t>(i)], frames[i]);
    // -0.0 compares equal to 0.0, so the loop above cannot notice a lost sign; signbit can.
    EXPECT_TRUE(std::signbit(w.value().samples[4]));
}

TEST(SimWav, OpenErrorsNameThePath) {
    simdriver::WavWriter writer;
    std::string error = writer.open("/nonexistent-dir/x.wav", 1, 48000);
    // rfind with position 0 matches only at the very start, so this checks the prefix and leaves
    // the system's own wording after it open.
    EXPECT_EQ(error.rfind("open /nonexistent-dir/x.wav: ", 0), 0u) << error;
    auto r = simdriver::readWav("/nonexistent-dir/x.wav");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("open /nonexistent-dir/x.wav: ", 0), 0u) << r.error();
}

} // namespace
