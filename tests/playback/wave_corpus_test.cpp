// The loader against libsndfile on files written by outside tools (sox and
// sndfile-convert, made at test time) and on real drum recordings when the
// system has them: same channels, frames and sample bits on every file both
// accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "playback/wave_loader.hpp"
#include "scratch_dir.hpp"

#if defined(ENGINE_HAVE_SNDFILE)
#include <sndfile.h>
#endif

namespace vh {
namespace {

using namespace vh::testing;

#if defined(ENGINE_HAVE_SNDFILE) && !defined(_WIN32)

bool haveTool(const std::string& name) {
    // Relies on a POSIX shell, whose command -v exits with 0 when the tool is found. The name goes
    // in unquoted, so it must be a plain word.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const std::string& path) {
    // Single quotes keep spaces and other special characters from the shell; the path itself must
    // not contain a single quote.
    return "'" + path + "'";
}

// ok stays false unless the file opened and every announced frame was read, so the other fields
// count only when it is true.
struct Reference {
    bool ok = false;
    int channels = 0;
    int rate = 0;
    std::vector<float> data; // interleaved, every channel
};

Reference readWithSndfile(const std::string& path) {
    Reference ref;
    // libsndfile wants the format field zeroed before a file is opened for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return ref;
    ref.data.resize(static_cast<size_t>(info.frames * info.channels));
    // The readf call counts frames, not samples, so the buffer needs frames x channels floats.
    // Integer samples arrive scaled to the range -1 to 1 by default.
    const sf_count_t got = sf_readf_float(file, ref.data.data(), info.frames);
    sf_close(file);
    ref.ok = got == info.frames;
    ref.channels = info.channels;
    ref.rate = info.samplerate;
    return ref;
}

// The first two channels of every frame.
std::vector<float> firstTwo(const Reference& ref) {
    if (ref.channels <= 2) return ref.data;
    std::vector<float> out;
    // Steps through whole frames: with six channels, frame 1 begins at index 6, and samples 6 and
    // 7 are kept.
    for (size_t f = 0; f < ref.data.size() / static_cast<size_t>(ref.channels); ++f) {
        out.push_back(ref.data[f * ref.channels]);
        out.push_back(ref.data[f * ref.channels + 1]);
    }
    return out;
}

class Corpus : public ::testing::Test {
  protected:
    // Runs once for the suite and leaves its outcome in ready_ and failed_, for SetUp to act on
    // before each test. With a tool missing, both keep their initial values and no folder is made.
    static void SetUpTestSuite() {
        if (!haveTool("sox") || !haveTool("sndfile-convert") || !haveTool("sndfile-metadata-set"))
            return;
        dir_ = std::make_unique<ScratchDir>();
        const std::string d = dir_->dir().string() + "/";
        auto q = [&](const char* name) { return quoted(d + name); };
        // -R makes sox's random numbers repeatable, so the noise files are the same on each run,
        // and -n stands for the absent input file.
        const std::string sox = "sox -V1 -R -n ";
        const std::vector<std::string> commands = {
            sox + "-r 44100 -c 2 -b 16 " + q("s16_stereo.wav") + " synth 0.5 whitenoise vol 0.9",
            // 4411 frames of 3 bytes: odd data with its pad byte.
            sox + "-r 48000 -c 1 -b 24 " + q("s24_mono_odd.wav") + " synth 4411s whitenoise",
            sox + "-r 96000 -c 2 -b 32 " + q("s32_stereo.wav") + " synth 0.2 sine 440 sine 660",
            sox + "-r 48000 -c 6 -b 24 " + q("s24_six.wav") + " synth 0.1 whitenoise",
            sox + "-r 44100 -c 2 -e floating-point -b 32 " + q("f32_fact.wav") +
                " synth 0.2 whitenoise",
            sox + "-r 44100 -c 1 -e floating-point -b 64 " + q("f64.wav") + " synth 0.2 sine 1000",
            sox + "-r 22050 -c 1 -b 16 " + q("mono16.wav") + " synth 0.3 pinknoise",
            sox + "-r 8000 -c 2 -b 8 " + q("u8.wav") + " synth 0.1 sine 300",
            "sndfile-convert -pcm24 " + q("s16_stereo.wav") + " " + q("sf24.wav"),
            "sndfile-convert -pcm32 " + q("s16_stereo.wav") + " " + q("sf32.wav"),
            "sndfile-convert -float32 " + q("s16_stereo.wav") + " " + q("sf_f32_peak.wav"),
            "sndfile-convert -float64 " + q("s24_mono_odd.wav") + " " + q("sf_f64_odd.wav"),
            "sndfile-convert -pcm16 " + q("s24_six.wav") + " " + q("sf_six16.wavex"),
            "sndfile-convert -float32 " + q("s24_six.wav") + " " + q("sf_six_float.wavex"),
            "sndfile-metadata-set --str-comment 'snare, bright' --str-title odd "
            "--bext-description drum " +
                q("s16_stereo.wav") + " " + q("meta16.wav"),
            // LIST and bext chunks before the data.
            "sndfile-convert -pcm24 " + q("meta16.wav") + " " + q("meta24_list.wav"),
            "sndfile-convert -float32 " + q("meta16.wav") + " " + q("meta_float_list.wav"),
            "sndfile-convert -ms-adpcm " + q("s16_stereo.wav") + " " + q("adpcm.wav"),
        };
        // Order matters, since later commands convert files made by earlier ones: meta16.wav needs
        // s16_stereo.wav and is itself the source of meta24_list.wav. The first failure therefore
        // ends the loop and is kept for the report.
        for (const std::string& c : commands) {
            if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) {
                failed_ = c;
                return;
            }
        }
        ready_ = true;
    }

    // Deletes the folder with all its files once the suite's last test is done.
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        // Tested before ready_, which is also false after a failed command; the other way round, a
        // broken corpus would pass as a skip. Either exit also keeps the test body from using a
        // null dir_.
        if (!failed_.empty()) FAIL() << "corpus command failed: " << failed_;
        if (!ready_) GTEST_SKIP() << "sox, sndfile-convert or sndfile-metadata-set missing";
    }

    static std::string path(const std::string& name) { return dir_->path(name); }

    static inline std::unique_ptr<ScratchDir> dir_;
    static inline bool ready_ = false;
    static inline std::string failed_;
};

TEST_F(Corpus, SamplesEqualLibsndfileBitForBit) {
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_->dir())) {
        const std::string p = entry.path().string();
        SCOPED_TRACE(p);
        Reference ref = readWithSndfile(p);
        Result<waveClip> clip = loadWave(p);
        // Files that either reader refuses are passed over, so the final count guards against
        // silent losses: 18 files are made, and u8.wav and adpcm.wav drop out, leaving 16. A new
        // command in the list changes that number.
        if (!ref.ok || !clip.ok()) continue;
        // The loader keeps at most two channels, so the reference is cut down in the same way
        // before the samples are compared.
        EXPECT_EQ(clip.value().Channels, std::min(ref.channels, 2));
        EXPECT_EQ(clip.value().SampleRate, ref.rate);
        EXPECT_TRUE(sameBits(clip.value().Data, firstTwo(ref)));
        ++compared;
    }
    // Everything but the 8-bit and ADPCM files.
    EXPECT_EQ(compared, 16);
}

TEST_F(Corpus, FilesTheLoaderRefuses) {
    Result<waveClip> u8 = loadWave(path("u8.wav"));
    ASSERT_FALSE(u8.ok());
    EXPECT_EQ(u8.error(), "WAV 8-bit non supporté");
    Result<waveClip> adpcm = loadWave(path("adpcm.wav"));
    ASSERT_FALSE(adpcm.ok());
    EXPECT_EQ(adpcm.error(), "ASIO TAVRI: WAV compressé non supporté");
}

TEST_F(Corpus, SixChannelFilesKeepTheirFirstTwo) {
    Result<waveClip> six = loadWave(path("s24_six.wav"));
    ASSERT_TRUE(six.ok()) << six.error();
    EXPECT_EQ(six.value().Channels, 2);
    // 0.1 s at 48000 Hz is 4800 frames; dropping four of the six channels must not change the
    // length.
    EXPECT_EQ(six.value().Frames(), 4800);
}

// Real recordings shipped by the hydrogen-data package, when installed.
TEST(RealRecordings, DrumKitSamplesEqualLibsndfile) {
    const std::filesystem::path kits = "/usr/share/hydrogen/data/drumkits";
    // With an error code passed in, a missing folder yields false instead of an exception, and the
    // test is skipped.
    std::error_code ec;
    if (!std::filesystem::is_directory(kits, ec)) GTEST_SKIP() << "no drum kits under " << kits;
    int compared = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kits, ec)) {
        if (entry.path().extension() != ".wav") continue;
        const std::string p = entry.path().string();
        SCOPED_TRACE(p);
        Reference ref = readWithSndfile(p);
        Result<waveClip> clip = loadWave(p);
        // Unlike in the corpus test, a refusal by either reader is a failure here, not a reason to
        // move on.
        ASSERT_TRUE(clip.ok()) << clip.error();
        ASSERT_TRUE(ref.ok);
        EXPECT_EQ(clip.value().Channels, std::min(ref.channels, 2));
        EXPECT_TRUE(sameBits(clip.value().Data, firstTwo(ref)));
        ++compared;
    }
    // A folder without WAV files has compared nothing, so it is shown as skipped, not as passed.
    if (compared == 0) GTEST_SKIP() << "no WAV files under " << kits;
}

#else

// Keeps the suite and test name present where the real comparison is not built, so that it shows
// up as skipped instead of vanishing.
TEST(Corpus, SamplesEqualLibsndfileBitForBit) {
    GTEST_SKIP() << "libsndfile and the corpus tools are only used in the native build";
}

#endif

} // namespace
} // namespace vh
