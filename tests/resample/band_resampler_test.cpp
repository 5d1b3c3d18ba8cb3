/*
 * Holds resampleBand() against a sine computed directly at the target rate, then against clips and
 * rates at the limits. The first test takes its input from sineLeftSilentRight(), whose silent
 * channel shows whether the two channels mix. The second covers equal rates, empty and one-frame
 * clips, zero rates and the rounding of resampledFrames().
 */
#include "resample/band_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vh {
namespace {

constexpr double kPi = 3.14159265358979323846;

waveClip sineLeftSilentRight(int64_t rate, double hz, int64_t frames) {
    waveClip c;
    c.Channels = 2;
    c.SampleRate = rate;
    // Samples are interleaved: resize() zeroes them all and the loop fills only the even indices,
    // which leaves the right channel silent.
    c.Data.resize(static_cast<size_t>(frames * 2));
    for (int64_t i = 0; i < frames; ++i)
        c.Data[static_cast<size_t>(2 * i)] =
            static_cast<float>(0.5 * std::sin(2 * kPi * hz * static_cast<double>(i) / rate));
    return c;
}

// The converted clip is the same sine at the new rate, in time with the
// original (the filter's delay taken out), each channel on its own.
TEST(BandResampler, ConvertsUpAndDownInTime) {
    const std::pair<int64_t, int64_t> rates[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}};
    for (auto [from, to] : rates) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        // Half a second: 22050 frames at 44100 Hz must become 24000 at 48000 Hz.
        const int64_t frames = from / 2;
        auto r = resampleBand(sineLeftSilentRight(from, 1000, frames), to);
        ASSERT_TRUE(r.ok()) << r.error();
        const waveClip& out = r.value();
        EXPECT_EQ(out.SampleRate, to);
        EXPECT_EQ(out.Channels, 2);
        EXPECT_EQ(out.Frames(), resampledFrames(frames, from, to));
        EXPECT_EQ(out.Frames(), to / 2);
        double worst = 0, right = 0;
        // Away from the ends, where the filter sees the clip's edges.
        for (int64_t i = to / 20; i < out.Frames() - to / 20; ++i) {
            // i / to is the frame's time in seconds. A shift of one frame at 48000 Hz would give
            // an error of up to about 0.065, far over the limit below.
            const double want = 0.5 * std::sin(2 * kPi * 1000 * static_cast<double>(i) / to);
            worst = std::max(worst, std::fabs(out.Data[static_cast<size_t>(2 * i)] - want));
            right = std::max(right, std::fabs(double{out.Data[static_cast<size_t>(2 * i + 1)]}));
        }
        EXPECT_LT(worst, 1e-5); // below -100 dB of full scale
        // Exactly zero, as any share of the left channel would show here.
        EXPECT_EQ(right, 0.0);
    }
}

TEST(BandResampler, EdgeCases) {
    waveClip same = sineLeftSilentRight(48000, 440, 100);
    auto copy = resampleBand(same, 48000);
    ASSERT_TRUE(copy.ok());
    // Equal rates must give the samples back unchanged, with no filtering error.
    EXPECT_EQ(copy.value().Data, same.Data);

    waveClip empty;
    empty.Channels = 1;
    empty.SampleRate = 44100;
    auto none = resampleBand(empty, 48000);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value().Frames(), 0);
    EXPECT_EQ(none.value().SampleRate, 48000);

    waveClip one = empty;
    one.Data = {0.25f};
    auto single = resampleBand(one, 96000);
    ASSERT_TRUE(single.ok());
    // 96000 / 44100 is about 2.18, which rounds to 2 frames.
    EXPECT_EQ(single.value().Frames(), 2);

    EXPECT_FALSE(resampleBand(same, 0).ok());
    waveClip noRate = same;
    noRate.SampleRate = 0;
    EXPECT_FALSE(resampleBand(noRate, 48000).ok());

    EXPECT_EQ(resampledFrames(44100, 44100, 48000), 48000);
    // About 1.09 frames: rounded to the nearest, not up to 2.
    EXPECT_EQ(resampledFrames(1, 44100, 48000), 1);
    // The product 2^40 * 192000 is about 2.1e17, far beyond 32 bits but within int64_t.
    EXPECT_EQ(resampledFrames(int64_t{1} << 40, 44100, 192000),
              static_cast<int64_t>(std::llround(std::ldexp(1.0, 40) * 192000 / 44100)));
}

} // namespace
} // namespace vh
