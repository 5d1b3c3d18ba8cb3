// The WAV loader on files built byte by byte: chunk walking, the order of the
// checks, every sample depth, and the ends of files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "playback/wave_loader.hpp"
#include "scratch_dir.hpp"
#include "support/result.hpp"

#if defined(__linux__)
#include <dirent.h>
#endif

namespace vh {
namespace {

using namespace vh::testing;

// Messages are compared whole, so a change of wording, accents or spacing in the loader has to be
// repeated here. These four are shared by several cases, while messages that name a depth are
// written out in the table.
const std::string kNotRiff = "ASIO TAVRI: seul WAV RIFF PCM/float est supporté";
const std::string kIncomplete = "WAV incomplet";
const std::string kCompressed = "ASIO TAVRI: WAV compressé non supporté";
const std::string kBadBits = "WAV bits invalide";

// Four frames of 16-bit stereo.
const std::string kStereo16 = pcm16({-32768, 32767, 0, 1, -1, 16384, 100, -100});
// Interleaved left and right, each code divided by 32768: 16384 gives 0.5 and 32767 stays just
// below 1. A 16-bit code over a power of two is exact in a float, so the tests can compare with
// plain equality.
const std::vector<float> kStereo16Values = {-1.0f,          32767.0f / 32768, 0.0f,
                                            1.0f / 32768,   -1.0f / 32768,    0.5f,
                                            100.0f / 32768, -100.0f / 32768};

// One malformed file and the exact error expected for it. The name also becomes the test's suffix,
// so it has to be unique and made of letters, digits and underscores.
struct ErrorCase {
    const char* name;
    std::string bytes;
    std::string message;
};

// GoogleTest finds this through the argument's type and prints the name in place of the raw file
// bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class LoaderErrors : public ::testing::TestWithParam<ErrorCase> {};

// Bad files must come back as an error in the Result; a thrown exception would fail the test as
// well.
TEST_P(LoaderErrors, FailWithTheirMessage) {
    ScratchDir dir;
    const std::string path = dir.write("case.wav", GetParam().bytes);
    Result<waveClip> r = loadWave(path);
    // The streamed text is evaluated only when the assertion fails, which means the load succeeded
    // and value() exists.
    ASSERT_FALSE(r.ok()) << "loaded " << r.value().Data.size() << " samples";
    EXPECT_EQ(r.error(), GetParam().message);
}

// The usual header: tag 1, two channels, 44100 Hz, 4 bytes a frame (2 channels of 2 bytes), 16
// bits.
const std::string kFmt16 = fmtChunk(1, 2, 44100, 4, 16);

// The expected messages pin the order of the checks: the RIFF header, chunk bodies, missing or
// unusable fields, the format tag, then the depth. Running out of bytes gives "EOF" when nothing
// at all was left to read and "unexpected EOF" when a part was there. Cases with an unsupported
// depth carry at least one whole frame, because the depth is refused when a sample is decoded:
// bits_20 has 16 bytes at 3 a frame, hence 5 frames.
INSTANTIATE_TEST_SUITE_P(
    Table, LoaderErrors,
    ::testing::Values(
        ErrorCase{"empty", "", "EOF"}, ErrorCase{"five_bytes", "RIFF\x10", "unexpected EOF"},
        ErrorCase{"eleven_bytes", "RIFF\x04\x00\x00\x00WAV", "unexpected EOF"},
        ErrorCase{"not_riff", "RIFX" + le32(4) + "WAVE" + kFmt16 + chunk("data", kStereo16),
                  kNotRiff},
        ErrorCase{"not_wave", "RIFF" + le32(4) + "AVI " + kFmt16 + chunk("data", kStereo16),
                  kNotRiff},
        ErrorCase{"header_only", wave(""), kIncomplete},
        ErrorCase{"no_data", wave(kFmt16), kIncomplete},
        // A chunk header cut short ends the search like the end of the file.
        ErrorCase{"stray_bytes_no_data", wave(kFmt16 + "dat"), kIncomplete},
        ErrorCase{"seven_stray_bytes_no_data", wave(kFmt16 + "data\x08\x00\x00"), kIncomplete},
        ErrorCase{"no_fmt", wave(chunk("data", kStereo16)), kIncomplete},
        ErrorCase{"rate_7999", wave(fmtChunk(1, 2, 7999, 4, 16) + chunk("data", kStereo16)),
                  kIncomplete},
        ErrorCase{"no_channels", wave(fmtChunk(1, 0, 44100, 4, 16) + chunk("data", kStereo16)),
                  kIncomplete},
        ErrorCase{"block_align_0", wave(fmtChunk(1, 2, 44100, 0, 16) + chunk("data", kStereo16)),
                  kIncomplete},
        // The empty data chunk ends the search: the one after it is never seen.
        ErrorCase{"empty_data_then_data",
                  wave(kFmt16 + chunk("data", "") + chunk("data", kStereo16)), kIncomplete},
        // Format tag 0 never ends the search; the tag is refused afterwards.
        ErrorCase{"tag_0", wave(fmtChunk(0, 2, 44100, 4, 16) + chunk("data", kStereo16)),
                  kCompressed},
        ErrorCase{"adpcm", wave(fmtChunk(2, 2, 44100, 4, 16) + chunk("data", kStereo16)),
                  kCompressed},
        ErrorCase{"extensible_short_fmt",
                  wave(chunk("fmt ", extensibleBody(1, 2, 44100, 4, 16).substr(0, 24)) +
                       chunk("data", kStereo16)),
                  kCompressed},
        ErrorCase{"extensible_39_bytes",
                  wave(chunk("fmt ", extensibleBody(1, 2, 44100, 4, 16).substr(0, 39)) +
                       chunk("data", kStereo16)),
                  kCompressed},
        ErrorCase{
            "extensible_adpcm",
            wave(chunk("fmt ", extensibleBody(2, 2, 44100, 4, 16)) + chunk("data", kStereo16)),
            kCompressed},
        ErrorCase{"bits_4", wave(fmtChunk(1, 2, 44100, 4, 4) + chunk("data", kStereo16)), kBadBits},
        ErrorCase{"bits_0", wave(fmtChunk(1, 2, 44100, 4, 0) + chunk("data", kStereo16)), kBadBits},
        ErrorCase{"bits_8", wave(fmtChunk(1, 2, 44100, 2, 8) + chunk("data", kStereo16)),
                  "WAV 8-bit non supporté"},
        ErrorCase{"float_bits_8", wave(fmtChunk(3, 2, 44100, 2, 8) + chunk("data", kStereo16)),
                  "WAV 8-bit non supporté"},
        ErrorCase{"bits_20", wave(fmtChunk(1, 1, 44100, 3, 20) + chunk("data", kStereo16)),
                  "WAV 20-bit non supporté"},
        ErrorCase{"int_bits_64", wave(fmtChunk(1, 1, 44100, 8, 64) + chunk("data", kStereo16)),
                  "WAV 64-bit non supporté"},
        ErrorCase{"float_bits_16_wide",
                  wave(fmtChunk(3, 1, 44100, 6, 48) + chunk("data", kStereo16)),
                  "WAV 48-bit non supporté"},
        // Chunk bodies running past the end of the file, before the search
        // ends: wherever they are, whatever they would have held.
        ErrorCase{"list_past_end_partly", wave(kFmt16 + cutChunk("LIST", 100, "INFO")),
                  "unexpected EOF"},
        ErrorCase{"list_past_end_nothing", wave(kFmt16 + cutChunk("LIST", 100, "")), "EOF"},
        ErrorCase{"list_huge_before_fmt", wave(cutChunk("JUNK", 0xFFFFFFF0u, "xyz")),
                  "unexpected EOF"},
        ErrorCase{"fmt_past_end", wave(cutChunk("fmt ", 16, "\x01\x00\x02\x00")), "unexpected EOF"},
        ErrorCase{"fmt_past_end_nothing", wave(cutChunk("fmt ", 16, "")), "EOF"},
        ErrorCase{"long_fmt_past_end",
                  wave(cutChunk("fmt ", 60, fmtBody(1, 2, 44100, 4, 16) + std::string(30, 'x'))),
                  "unexpected EOF"},
        // The first 40 bytes are there, the rest of the body is not.
        ErrorCase{"long_fmt_cut_after_40",
                  wave(cutChunk("fmt ", 60, extensibleBody(1, 2, 44100, 4, 16))), "unexpected EOF"},
        ErrorCase{"data_past_end", wave(kFmt16 + cutChunk("data", 0xFFFFFFF0u, kStereo16)),
                  "unexpected EOF"},
        ErrorCase{"data_past_end_nothing", wave(kFmt16 + cutChunk("data", 0xFFFFFFF0u, "")), "EOF"},
        ErrorCase{"data_before_fmt_past_end", wave(cutChunk("data", 0x7FFFFFFFu, kStereo16)),
                  "unexpected EOF"},
        // The body's end comes before any check of the format.
        ErrorCase{"bad_rate_data_past_end",
                  wave(fmtChunk(1, 2, 7999, 4, 16) + cutChunk("data", 1000, kStereo16)),
                  "unexpected EOF"},
        ErrorCase{"bad_depth_data_past_end",
                  wave(fmtChunk(1, 2, 44100, 2, 8) + cutChunk("data", 1000, "")), "EOF"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Loads a file that must be good. A fatal assertion cannot be used in a function returning a
// value, so a failure is recorded and an empty clip returned; the caller goes on, and its own
// checks may then fail too.
waveClip loadOk(const std::string& path) {
    Result<waveClip> r = loadWave(path);
    if (!r.ok()) {
        ADD_FAILURE() << path << ": " << r.error();
        return {};
    }
    return std::move(r.value());
}

// GoogleTest builds a new fixture for each test, so the folder is not shared between tests.
class LoaderTest : public ::testing::Test {
  protected:
    // The name is fixed, so a second load in one test writes over the first file. The clip is
    // returned by value and does not depend on the file any more.
    waveClip load(const std::string& bytes) { return loadOk(dir.write("clip.wav", bytes)); }
    ScratchDir dir;
};

// Frames() counts frames, not samples: the 8 values of Data over 2 channels make 4.
TEST_F(LoaderTest, Pcm16StereoExactValues) {
    waveClip c = load(wave(kFmt16 + chunk("data", kStereo16)));
    EXPECT_EQ(c.Channels, 2);
    EXPECT_EQ(c.SampleRate, 44100);
    EXPECT_EQ(c.Frames(), 4);
    EXPECT_EQ(c.Data, kStereo16Values);
}

// The 24-bit codes fit a float's 24-bit significand, so the values are exact. -8388608 has just
// bit 23 set and would come out as +1.0 without sign extension; 0x400000 is half of 8388608, hence
// 0.5.
TEST_F(LoaderTest, Pcm24ExactValuesAndSignBit) {
    waveClip c = load(wave(fmtChunk(1, 1, 48000, 3, 24) +
                           chunk("data", pcm24({-8388608, 8388607, 1, -1, 0x400000}))));
    EXPECT_EQ(c.Channels, 1);
    EXPECT_EQ(c.Data, (std::vector<float>{-1.0f, 8388607.0f / 8388608, 0x1p-23f, -0x1p-23f, 0.5f}));
}

// Most large 32-bit codes do not fit a float, so the rounding itself is tested. The expected value
// is exact in double and rounded once, by the cast.
TEST_F(LoaderTest, Pcm32RoundsToNearestSingle) {
    // Between 2^30 and 2^31 floats lie 128 apart, so 64 is the midpoint. 0x7FFFFFBF is 2^31 - 65
    // and rounds down to 2^31 - 128; 0x40000041 is 2^30 + 65 and rounds up to 2^30 + 128, where
    // truncation would give 2^30.
    const std::vector<int32_t> codes = {std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max(),
                                        0x7FFFFFBF,
                                        0x40000041,
                                        -3,
                                        1};
    waveClip c = load(wave(fmtChunk(1, 1, 96000, 4, 32) + chunk("data", pcm32(codes))));
    ASSERT_EQ(c.Data.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(c.Data[i], static_cast<float>(codes[i] * 0x1p-31)) << codes[i];
    EXPECT_EQ(c.Data[0], -1.0f);
    EXPECT_EQ(c.Data[1], 1.0f); // the largest code rounds up to full scale
}

// Float samples are neither clipped to the range -1 to 1 nor scaled, and infinity passes through
// unchanged.
TEST_F(LoaderTest, FloatFilesKeepValuesOutsideFullScale) {
    const std::vector<float> f32 = {1.5f, -2.25f, 0.0f, std::numeric_limits<float>::infinity()};
    waveClip a = load(wave(fmtChunk(3, 2, 44100, 8, 32) + chunk("data", rawBytes(f32))));
    EXPECT_TRUE(sameBits(a.Data, f32));

    // Each value tries the narrowing to float: 0.1 is inexact, 1e-40 becomes a subnormal that must
    // not turn into zero, and 1 + 2^-30 rounds to 1.
    const std::vector<double> f64 = {0.1, -3.0, 1e-40, 1.0 + 0x1p-30};
    waveClip b = load(wave(fmtChunk(3, 1, 44100, 8, 64) + chunk("data", rawBytes(f64))));
    ASSERT_EQ(b.Data.size(), 4u);
    for (size_t i = 0; i < f64.size(); ++i) EXPECT_EQ(b.Data[i], static_cast<float>(f64[i]));
}

// Tag 3 means float samples for 32 and 64 bits alone. At 16 and 24 bits the loader takes the same
// integer path as for tag 1, and referenceDecode below keeps that rule.
TEST_F(LoaderTest, FloatTagWith16Or24BitsDecodesIntegers) {
    waveClip c = load(wave(fmtChunk(3, 2, 44100, 4, 16) + chunk("data", kStereo16)));
    EXPECT_EQ(c.Data, kStereo16Values);
    waveClip d = load(wave(fmtChunk(3, 1, 44100, 3, 24) + chunk("data", pcm24({-8388608}))));
    EXPECT_EQ(d.Data, std::vector<float>{-1.0f});
}

// An extensible header holds the real tag in its sub-format, so 1 and 3 must decode just as they
// do in a plain header. The body has to be at least 40 bytes long; the error table refuses one of
// 39.
TEST_F(LoaderTest, ExtensibleHeadersWithPcmAndFloatSubFormats) {
    waveClip c =
        load(wave(chunk("fmt ", extensibleBody(1, 2, 44100, 4, 16)) + chunk("data", kStereo16)));
    EXPECT_EQ(c.Data, kStereo16Values);
    const std::vector<float> f32 = {0.25f, -0.75f};
    waveClip f = load(
        wave(chunk("fmt ", extensibleBody(3, 2, 44100, 8, 32)) + chunk("data", rawBytes(f32))));
    EXPECT_EQ(f.Data, f32);
}

// Each code tells its place: 1100 is frame 1, channel 1. Frames are 12 bytes apart although just
// the first 4 bytes are kept, so a stride taken from the kept channels would bring in 200 and 300.
TEST_F(LoaderTest, SixChannelsKeepTheFirstTwo) {
    std::vector<int16_t> s;
    for (int f = 0; f < 3; ++f)
        for (int ch = 0; ch < 6; ++ch) s.push_back(static_cast<int16_t>(1000 * f + 100 * ch));
    waveClip c = load(wave(fmtChunk(1, 6, 48000, 12, 16) + chunk("data", pcm16(s))));
    EXPECT_EQ(c.Channels, 2);
    EXPECT_EQ(c.Data, (std::vector<float>{0.0f, 100.0f / 32768, 1000.0f / 32768, 1100.0f / 32768,
                                          2000.0f / 32768, 2100.0f / 32768}));
}

// 16 bytes and 3 more make 19, which at 4 bytes a frame is 4 frames with 3 bytes dropped.
TEST_F(LoaderTest, IncompleteLastFrameIsDropped) {
    waveClip c = load(wave(kFmt16 + chunk("data", kStereo16 + "\x01\x02\x03")));
    EXPECT_EQ(c.Data, kStereo16Values);
}

// 3 bytes at 4 a frame give 0 frames, and the load still succeeds with the header's channels and
// rate. This differs from a data chunk of length zero, which the error table expects to fail as
// incomplete.
TEST_F(LoaderTest, DataShorterThanAFrameGivesAnEmptyClip) {
    waveClip c = load(wave(fmtChunk(1, 2, 22050, 4, 16) + chunk("data", "\x01\x02\x03")));
    EXPECT_EQ(c.Channels, 2);
    EXPECT_EQ(c.SampleRate, 22050);
    EXPECT_EQ(c.Frames(), 0);
    // No sample is decoded, so an unsupported depth goes unnoticed.
    waveClip d = load(wave(fmtChunk(1, 1, 8000, 6, 20) + chunk("data", "\x01\x02")));
    EXPECT_EQ(d.Frames(), 0);
    EXPECT_EQ(d.SampleRate, 8000);
}

// The search ends once both format and data are known, so data met first must not end it. The LIST
// body has 7 bytes, so its pad byte has to be skipped as well.
TEST_F(LoaderTest, FmtAfterDataIsFound) {
    waveClip c = load(wave(chunk("LIST", "INFOabc") + chunk("data", kStereo16) + kFmt16));
    EXPECT_EQ(c.Data, kStereo16Values);
}

// While one of the two parts is missing, the last chunk of a kind wins. Here the samples 5, 5 must
// leave no trace in the result.
TEST_F(LoaderTest, LaterChunksReplaceEarlierOnes) {
    // A later data chunk replaces one met while the format was unknown.
    waveClip c = load(wave(chunk("data", pcm16({5, 5})) + chunk("data", kStereo16) + kFmt16));
    EXPECT_EQ(c.Data, kStereo16Values);
    // A later "fmt " replaces an earlier one; a short one changes nothing.
    waveClip d = load(wave(fmtChunk(1, 1, 8000, 2, 16) + fmtChunk(1, 2, 32000, 4, 16) +
                           chunk("fmt ", "\x01\x00\x01\x00") + chunk("data", kStereo16)));
    // Had the first format stayed, the rate would be 8000 and the clip mono.
    EXPECT_EQ(d.SampleRate, 32000);
    EXPECT_EQ(d.Data, kStereo16Values);
}

TEST_F(LoaderTest, OddChunksPadsAndFileEnds) {
    // An odd chunk before the data, with its pad byte.
    waveClip a = load(wave(kFmt16 + chunk("LIST", "INFOx") + chunk("data", kStereo16)));
    EXPECT_EQ(a.Data, kStereo16Values);
    // Odd data at the end without its pad byte.
    const std::string odd = pcm24({1, 2, 3});
    // Three samples of 3 bytes make 9, an odd length, and the last argument leaves the pad byte
    // out. The missing pad must not count as a cut file.
    waveClip b = load(wave(fmtChunk(1, 1, 44100, 3, 24) + chunk("data", odd, false)));
    EXPECT_EQ(b.Data, (std::vector<float>{0x1p-23f, 0x1p-22f, 3 * 0x1p-23f}));
    // Stray bytes after the last chunk, and a RIFF size that is plain wrong.
    std::string stray = wave(kFmt16 + chunk("data", kStereo16)) + "\x01\x02\x03\x04\x05\x06\x07";
    // Bytes 4 to 7 hold the RIFF size, which must have no say in where the chunks end.
    stray.replace(4, 4, le32(3));
    EXPECT_EQ(load(stray).Data, kStereo16Values);
    // Stray bytes while the format is still unknown end the search as well.
    EXPECT_EQ(load(wave(chunk("data", kStereo16) + kFmt16 + "ab")).Data, kStereo16Values);
}

// The junk chunk claims almost 4 GiB but has one byte. Before the data such a chunk is an error,
// as the table shows; here format and data are already known, so its header must not be looked at.
TEST_F(LoaderTest, ChunksAfterTheSearchAreNeverRead) {
    waveClip c = load(wave(kFmt16 + chunk("data", kStereo16)) + cutChunk("JUNK", 0xFFFFFFFFu, "x"));
    EXPECT_EQ(c.Data, kStereo16Values);
}

// The lowest rate accepted; the error table holds 7999, just below it.
TEST_F(LoaderTest, Rate8000Loads) {
    EXPECT_EQ(load(wave(fmtChunk(1, 2, 8000, 4, 16) + chunk("data", kStereo16))).SampleRate, 8000);
}

#if defined(__linux__)
// The count includes "." and ".." and the descriptor opendir itself uses. These extras are the
// same at each call, so the difference between two counts is what means something.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}
#endif

// The loader reports this by throwing a Fault, not through the Result. 16 bytes at 2 a frame make
// 8 frames; frame 7 starts at byte 14 and its second sample would need bytes 16 and 17.
TEST_F(LoaderTest, BlockAlignTooSmallIsAFaultAndClosesTheFile) {
    // 16-bit stereo needs 4 bytes a frame; with 2 the last frame's second
    // sample would lie past the data. Both ways of meeting the data.
    const std::string fmtFirst =
        dir.write("first.wav", wave(fmtChunk(1, 2, 44100, 2, 16) + chunk("data", kStereo16)));
    const std::string fmtLast =
        dir.write("last.wav", wave(chunk("data", kStereo16) + fmtChunk(1, 2, 44100, 2, 16)));
    // Stride 3 leaves one byte over, so every sample still lies in the data.
    const std::string fits = dir.write(
        "fits.wav", wave(fmtChunk(1, 2, 44100, 3, 16) + chunk("data", kStereo16.substr(0, 7))));
#if defined(__linux__)
    // Counted after the files are written, so that just the two failing loads lie between the
    // counts.
    const int before = openDescriptors();
#endif
    EXPECT_THROW(loadWave(fmtFirst), Fault);
    EXPECT_THROW(loadWave(fmtLast), Fault);
#if defined(__linux__)
    EXPECT_EQ(openDescriptors(), before);
#endif
    // A stride smaller than the samples is not refused in itself: 7 bytes at 3 a frame give 2
    // frames, and the last sample ends at byte 6, the last one.
    waveClip c = loadOk(fits);
    ASSERT_EQ(c.Frames(), 2);
    // Frame 1 starts at byte 3: samples from bytes 3-4 and 5-6.
    const auto* b = reinterpret_cast<const uint8_t*>(kStereo16.data());
    // Reads a little-endian 16-bit sample at any byte offset; the cast restores the sign. Bytes 3
    // and 4 are 0x7F and 0x00, so at(3) is 127 / 32768.
    auto at = [&](int off) { return static_cast<int16_t>(b[off] | b[off + 1] << 8) / 32768.0f; };
    EXPECT_EQ(c.Data, (std::vector<float>{at(0), at(2), at(3), at(5)}));
}

// The text after the prefix comes from the system and varies, so it is merely required not to be
// empty.
TEST_F(LoaderTest, OpenFailureNamesThePath) {
    const std::string missing = dir.path("missing.wav");
    Result<waveClip> r = loadWave(missing);
    ASSERT_FALSE(r.ok());
    const std::string prefix = "open " + missing + ": ";
    EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
    EXPECT_GT(r.error().size(), prefix.size());

    // An empty path goes the same way as a missing file and leaves nothing between "open " and the
    // colon.
    Result<waveClip> empty = loadWave("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().substr(0, 7), "open : ");
}

#if !defined(_WIN32)
// On POSIX systems opening a folder for reading can succeed and fail at the first read, whose
// error would not carry this prefix.
TEST_F(LoaderTest, AFolderIsRefusedAtOpenWithItsPath) {
    // Only regular files are read, so a folder fails at open, as on Windows.
    Result<waveClip> r = loadWave(dir.dir().string());
    ASSERT_FALSE(r.ok());
    const std::string prefix = "open " + dir.dir().string() + ": ";
    EXPECT_EQ(r.error().substr(0, prefix.size()), prefix);
    EXPECT_GT(r.error().size(), prefix.size());
}
#endif

// Reference decoding, sample by sample as the format defines it, with the
// products formed in double precision.
std::vector<float> referenceDecode(const std::string& data, int tag, int channels, int blockAlign,
                                   int bits) {
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    // Whole division drops an incomplete last frame. The caller must give a non-zero block align
    // and enough data for the last frame's samples, since nothing below checks the bounds.
    const size_t frames = data.size() / static_cast<size_t>(blockAlign);
    const int kept = channels >= 2 ? 2 : 1;
    std::vector<float> out;
    for (size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < kept; ++c) {
            // Frames are blockAlign apart but samples within a frame are packed. With stride 4 and
            // 24 bits, channel 1 of frame 0 takes bytes 3 to 5 and so reaches into frame 1.
            const uint8_t* p = b + f * static_cast<size_t>(blockAlign) + (bits / 8) * c;
            // The tag matters at 32 and 64 bits alone, so these two cases come first; the last
            // branch takes what is left as 32-bit integers.
            if (tag == 3 && bits == 32) {
                float v;
                // Copied because a stride such as 7 leaves samples unaligned. The bytes are taken
                // in the host's order, which has to be little-endian.
                std::memcpy(&v, p, 4);
                out.push_back(v);
            } else if (tag == 3 && bits == 64) {
                double v;
                std::memcpy(&v, p, 8);
                out.push_back(static_cast<float>(v));
            } else if (bits == 16) {
                out.push_back(static_cast<float>(static_cast<int16_t>(p[0] | p[1] << 8) * 0x1p-15));
            } else if (bits == 24) {
                int32_t v = p[0] | p[1] << 8 | p[2] << 16;
                // Sign extension by hand: bytes 00 00 80 read as 0x800000, and subtracting
                // 0x1000000 gives -8388608, which is -1.0.
                if (v & 0x800000) v -= 0x1000000;
                out.push_back(static_cast<float>(v * 0x1p-23));
            } else {
                // The top byte is made unsigned before the shift, since 0x80 or more would
                // otherwise move into the sign bit of an int.
                uint32_t u = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
                out.push_back(static_cast<float>(static_cast<int32_t>(u) * 0x1p-31));
            }
        }
    }
    return out;
}

// A format and the number of random data bytes to decode with it. The size must leave room for the
// last frame's samples where the stride is smaller than they are.
struct BigCase {
    const char* name;
    int tag, channels, blockAlign, bits;
    size_t bytes;
};

void PrintTo(const BigCase& c, std::ostream* os) {
    *os << c.name;
}

class LoaderLargeData : public ::testing::TestWithParam<BigCase> {};

// Data much larger than one read: the frames that straddle the pieces, block
// aligns that do not divide the pieces and samples reaching into the next
// frame must come out as from one whole buffer, whichever chunk comes first.
TEST_P(LoaderLargeData, MatchesReferenceWhicheverChunkComesFirst) {
    const BigCase& c = GetParam();
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::string data(c.bytes, '\0');
    for (char& ch : data) ch = static_cast<char>(rng() & 0xFF);
    const std::string fmt = fmtChunk(c.tag, c.channels, 48000, c.blockAlign, c.bits);
    const std::vector<float> expected =
        referenceDecode(data, c.tag, c.channels, c.blockAlign, c.bits);

    ScratchDir dir;
    // Both orders use the same bytes. In the second file an odd data length, such as 700001, also
    // puts a pad byte between the data and the format.
    waveClip first = loadOk(dir.write("first.wav", wave(fmt + chunk("data", data))));
    waveClip last = loadOk(dir.write("last.wav", wave(chunk("data", data) + fmt)));
    // Random bytes read as floats include NaNs, which never equal themselves, so the bits are
    // compared in place of the values.
    EXPECT_TRUE(sameBits(first.Data, expected));
    EXPECT_TRUE(sameBits(last.Data, expected));
    EXPECT_EQ(first.Channels, c.channels >= 2 ? 2 : 1);
}

// In the two cases with a short stride the last frame ends exactly with the data: 700002 bytes at
// stride 4 put frame 174999 at byte 699996, and its 6 bytes reach 700002. The widest block align
// is the largest a 16-bit field can hold; its 9 frames leave 100 bytes to drop.
INSTANTIATE_TEST_SUITE_P(
    Table, LoaderLargeData,
    ::testing::Values(BigCase{"pcm16_stereo", 1, 2, 4, 16, 700001},
                      BigCase{"pcm24_stereo", 1, 2, 6, 24, 900004},
                      BigCase{"pcm24_stereo_padded_frames", 1, 2, 7, 24, 700000},
                      // Stride 4 with 6-byte frames: 2 bytes left over at the end.
                      BigCase{"pcm24_stride_below_samples", 1, 2, 4, 24, 700002},
                      // Stride 3 with 4-byte frames: 1 byte left over at the end.
                      BigCase{"pcm16_stride_below_samples", 1, 2, 3, 16, 600001},
                      BigCase{"pcm32_six_channels", 1, 6, 24, 32, 800000},
                      BigCase{"float32_mono", 3, 1, 4, 32, 600000},
                      BigCase{"float64_stereo", 3, 2, 16, 64, 1000000},
                      BigCase{"widest_block_align", 1, 2, 65535, 24, 65535 * 9 + 100}),
    [](const ::testing::TestParamInfo<BigCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vh
