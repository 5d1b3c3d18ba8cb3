// The bleed profile's text, its learner on synthetic kits whose paths are
// known, and the canceller that undoes them block by block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bleed/bleed_canceller.hpp"
#include "bleed/bleed_learner.hpp"
#include "bleed/bleed_profile.hpp"
#include "common/counting_allocator.hpp"

namespace vh {
namespace {

// One millisecond is 48 samples at this rate, so the offset of 24 used further down is 0.5 ms.
// Expressions such as kRate * 30 / 1000 multiply before they divide, which keeps the integer
// result exact: 1440000 / 1000 = 1440.
constexpr int64_t kRate = 48000;
// The signals of 48000 and 4800 samples that go through cancel() are whole multiples of this (750
// and 75 blocks). Any other length would leave a tail that is never processed, because cancel()
// stops after the last full block.
constexpr int64_t kFrames = 64;

// ---------------------------------------------------------------- profile --

bleedProfile sampleProfile() {
    bleedProfile p;
    p.Rate = 44100;
    p.Positions = {{-66.25, 12.5, -3.0, true}, {-70.0, 0, -60, false}, {-200, 100, 0, true}};
    // Taps such as 1e-5 and 0.3333333333333333 come back equal only if the text keeps enough
    // digits: with six of them the last one would return as 0.333333 and fail the comparison,
    // which has no tolerance.
    p.Paths.push_back({0, 2, 17, -12.25, -31.5, {0.1, -0.025, 1e-5, 0.3333333333333333}});
    // Close to the edges of what the parser accepts: lag 0 and a tap of 5 are both among the
    // refusals tested below, lag 1 and a tap of 4 must pass.
    p.Paths.push_back({2, 0, 1, -200, 0, {4}});
    return p;
}

TEST(BleedProfile, RoundTripsExactly) {
    const bleedProfile p = sampleProfile();
    const std::string text = formatBleedProfile(p);
    const Result<bleedProfile> back = parseBleedProfile(text);
    ASSERT_TRUE(back.ok()) << back.error();
    const bleedProfile& q = back.value();
    EXPECT_EQ(q.Rate, p.Rate);
    // The sizes are asserted, not just expected, since the loop indexes both vectors by the length
    // of the first.
    ASSERT_EQ(q.Positions.size(), p.Positions.size());
    for (size_t k = 0; k < p.Positions.size(); ++k) {
        EXPECT_EQ(q.Positions[k].FloorDb, p.Positions[k].FloorDb);
        EXPECT_EQ(q.Positions[k].Threshold, p.Positions[k].Threshold);
        EXPECT_EQ(q.Positions[k].TopDb, p.Positions[k].TopDb);
        EXPECT_EQ(q.Positions[k].Learned, p.Positions[k].Learned);
    }
    ASSERT_EQ(q.Paths.size(), p.Paths.size());
    for (size_t k = 0; k < p.Paths.size(); ++k) {
        EXPECT_EQ(q.Paths[k].Source, p.Paths[k].Source);
        EXPECT_EQ(q.Paths[k].Destination, p.Paths[k].Destination);
        EXPECT_EQ(q.Paths[k].Lag, p.Paths[k].Lag);
        EXPECT_EQ(q.Paths[k].GainDb, p.Paths[k].GainDb);
        EXPECT_EQ(q.Paths[k].RemainDb, p.Paths[k].RemainDb);
        EXPECT_EQ(q.Paths[k].Taps, p.Paths[k].Taps);
    }
    // Formatting the parsed profile again must give the same text, so the written form is stable
    // over repeated saves and loads.
    EXPECT_EQ(formatBleedProfile(q), text);
    // A profile without paths is a profile too.
    EXPECT_TRUE(parseBleedProfile("vkp1;rate=48000;inputs=1;pos=1:-60,30,-6,0").ok());
}

// Each refusal is matched against a fragment of its error, so a text refused for some other reason
// fails as well. Field order is part of the format: inputs placed before rate is answered with
// "rate must be", and pos=2 placed before pos=1 with "expected pos=1:".
TEST(BleedProfile, RefusesWhatIsMalformedOrForeign) {
    const std::string pos2 = ";pos=1:-60,30,-6,1;pos=2:-60,30,-6,1";
    const std::string head = "vkp1;rate=48000;inputs=2" + pos2;
    // Starts with one tap; the loop adds 32 more, which makes 33, one above the limit.
    std::string longTaps = head + ";path=1>2:5,-20,-30,0.1";
    for (int k = 0; k < 32; ++k) longTaps += "/0.1";
    struct Case {
        std::string text, why;
    };
    // A good beginning does not save a text: a trailing comma, a space after the last tap or a
    // lone ';' at the end is enough to have the whole profile refused.
    const Case cases[] = {
        {"", "not a version 1"},
        {"vkp2;rate=48000;inputs=2" + pos2, "not a version 1"},
        {"VKP1;rate=48000;inputs=2" + pos2, "not a version 1"},
        {"1,1,20,20000,35,180,1,1", "not a version 1"},
        {"vkp1", "no rate or inputs"},
        {"vkp1;rate=47999.5;inputs=2" + pos2, "rate must be"},
        {"vkp1;rate=1000;inputs=2" + pos2, "rate must be"},
        {"vkp1;inputs=2;rate=48000" + pos2, "rate must be"},
        {"vkp1;rate=48000;inputs=9" + pos2, "inputs must be"},
        {"vkp1;rate=48000;inputs=0", "inputs must be"},
        {"vkp1;rate=48000;inputs=2;pos=1:-60,30,-6,1", "a position is missing"},
        {"vkp1;rate=48000;inputs=2;pos=2:-60,30,-6,1;pos=1:-60,30,-6,1", "expected pos=1:"},
        {"vkp1;rate=48000;inputs=2;pos=1:-60,30,-6;pos=2:-60,30,-6,1", "position 1 must be"},
        {"vkp1;rate=48000;inputs=2;pos=1:-60,130,-6,1;pos=2:-60,30,-6,1", "position 1 must be"},
        {"vkp1;rate=48000;inputs=2;pos=1:nan,30,-6,1;pos=2:-60,30,-6,1", "position 1 must be"},
        {"vkp1;rate=48000;inputs=2;pos=1:-60,30,-6,yes;pos=2:-60,30,-6,1", "position 1 must be"},
        {"vkp1;rate=48000;inputs=2;pos=1:-60,30,-6,1;pos=2:-60,30,-6,1,", "position 2 must be"},
        {head + ";path=1>1:5,-20,-30,0.1", "two positions in 1..2"},
        {head + ";path=1>3:5,-20,-30,0.1", "two positions in 1..2"},
        {head + ";path=0>2:5,-20,-30,0.1", "two positions in 1..2"},
        {head + ";path=1>2:5,-20,-30,0.1;path=1>2:5,-20,-30,0.1", "a second path"},
        {head + ";path=1>2:0,-20,-30,0.1", "must be lag"},
        {head + ";path=1>2:1025,-20,-30,0.1", "must be lag"},
        {head + ";path=1>2:5,-20,1,0.1", "must be lag"},
        {head + ";path=1>2:5,-20,-30", "must be lag"},
        {head + ";path=1>2:5,-20,-30,0.1,0.2", "must be lag"},
        {head + ";path=1>2:5,-20,-30,", "a tap must be"},
        {head + ";path=1>2:5,-20,-30,0.1//0.2", "a tap must be"},
        {head + ";path=1>2:5,-20,-30,0.1/inf", "a tap must be"},
        {head + ";path=1>2:5,-20,-30,0.1/5", "a tap must be"},
        {head + ";path=1>2:5,-20,-30,+0.1", "a tap must be"},
        {head + ";path=1>2:5,-20,-30,0.1 ", "a tap must be"},
        {longTaps, "more than 32 taps"},
        {head + ";path=1-2:5,-20,-30,0.1", "must be path=S>D"},
        {head + ";pos=3:-60,30,-6,1", "is not a path"},
        {head + ";", "is not a path"},
        {std::string(70000, 'x'), "longer than"},
    };
    for (const Case& c : cases) {
        // Cut to 120 characters because one of the cases is 70000 long.
        SCOPED_TRACE(c.text.substr(0, 120));
        const Result<bleedProfile> r = parseBleedProfile(c.text);
        // Has to stop the test here, as the lines after it read the error of a failed result.
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(r.error().rfind("bleed profile: ", 0), 0u);
    }
}

// ------------------------------------------------------------ a small kit --

// Noise from a fixed generator: the same everywhere.
struct Noise {
    // The starting value is the seed. Equal seeds give equal sequences, and render() depends on
    // that.
    uint64_t state;
    double next() {
        // Unsigned arithmetic wraps modulo 2^64, which is well defined and part of how the
        // generator works.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 53 bits, which a double holds exactly. Dividing by 2^52 gives 0 up to
        // just under 2, so the result lies in [-1, 1).
        return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
    }
};

// A drum: a noise burst with a pitched body, peaking near 1; each input's
// drum has its own pitch and colour.
std::vector<double> drum(int which) {
    Noise n{static_cast<uint64_t>(77 + which)};
    // which indexes these tables of four, so it must be 0 to 3, and a Kit can have at most four
    // inputs.
    const double pitch[] = {60, 190, 130, 330};
    const double decay[] = {0.12, 0.06, 0.2, 0.03};
    const double bright[] = {0.15, 0.6, 0.3, 0.9};
    // 14400 samples, or 300 ms: the same as the spacing of the calibration hits, so one strike's
    // sound ends where the next begins.
    std::vector<double> s(static_cast<size_t>(kRate * 3 / 10));
    double lp = 0;
    for (size_t k = 0; k < s.size(); ++k) {
        const double t = static_cast<double>(k) / kRate;
        // A one-pole low-pass over the noise. At 0.9 it follows the noise almost sample by sample;
        // at 0.15 it smooths it into a duller sound.
        lp += (n.next() - lp) * bright[which];
        s[k] = std::exp(-t / decay[which]) *
               (0.6 * std::sin(6.283185307179586 * pitch[which] * t) + 0.5 * lp);
    }
    return s;
}

// How a drum reaches an input other than its own: the low-pass comes first, then its output is
// scaled by the linear gain and written delay samples later.
struct Path {
    double gain;
    int delay;
    double a; // one-pole low-pass coefficient
};

// A kit of n inputs: silence, then each drum alone `hits` times from -20 to
// 0 dB, 300 ms apart; or, given strikes, those. Every drum reaches every
// other input through paths[dst][src]; light noise on every input.
struct Kit {
    int n;
    std::vector<std::vector<Path>> paths;
    std::vector<std::vector<double>> sounds;

    explicit Kit(int inputs) : n(inputs) {
        Noise r{5};
        paths.assign(static_cast<size_t>(n), std::vector<Path>(static_cast<size_t>(n)));
        // With next() in [-1, 1), gains fall between -30 and -12 dB, delays between 20 and 139
        // samples and coefficients between 0.25 and 0.65. A braced list is evaluated left to
        // right, so each draw goes to a fixed field. The diagonal takes draws too, although
        // render() never uses it; skipping it would change the paths that follow.
        for (int d = 0; d < n; ++d)
            for (int s = 0; s < n; ++s)
                paths[static_cast<size_t>(d)][static_cast<size_t>(s)] = {
                    std::pow(10.0, (-21 + 9 * r.next()) / 20),
                    20 + static_cast<int>(60 * (r.next() + 1)), 0.25 + 0.2 * (r.next() + 1)};
        for (int d = 0; d < n; ++d) sounds.push_back(drum(d));
    }

    struct Strike {
        int drum;
        int64_t at;
        double gain;
    };
    std::vector<std::vector<double>> render(const std::vector<Strike>& strikes,
                                            int64_t length) const {
        std::vector<std::vector<double>> out(static_cast<size_t>(n),
                                             std::vector<double>(static_cast<size_t>(length), 0));
        // Strikes are added into the output, so overlapping hits sum. A strike's position must not
        // be negative, since it is used as an index; whatever runs past length is dropped.
        for (const Strike& s : strikes) {
            const std::vector<double>& x = sounds[static_cast<size_t>(s.drum)];
            for (int d = 0; d < n; ++d) {
                std::vector<double>& o = out[static_cast<size_t>(d)];
                // On its own input a drum arrives dry: no filter, no delay, just the strike's
                // gain.
                if (d == s.drum) {
                    for (size_t k = 0; k < x.size() && s.at + static_cast<int64_t>(k) < length; ++k)
                        o[static_cast<size_t>(s.at) + k] += s.gain * x[k];
                    continue;
                }
                const Path& p = paths[static_cast<size_t>(d)][static_cast<size_t>(s.drum)];
                // The filter starts from rest for each strike and destination. It is linear, so a
                // strike at half the gain bleeds exactly half as much.
                double v = 0;
                for (size_t k = 0; k < x.size(); ++k) {
                    v += (s.gain * x[k] - v) * p.a;
                    const int64_t at = s.at + p.delay + static_cast<int64_t>(k);
                    if (at < length) o[static_cast<size_t>(at)] += p.gain * v;
                }
            }
        }
        // Same seed on each call, so two renders of equal length from one kit carry identical
        // noise. Subtracting one from the other cancels it, and the canceller tests can compare
        // against a render of a single drum.
        Noise r{99};
        for (auto& o : out)
            for (double& v : o) v += 3e-5 * r.next();
        return out;
    }

    // A negative hitsPerDrum means that many hits for each drum but the last, which gets two: -10
    // with three drums gives 10, 10 and 2. truth, if given, receives the strike positions per
    // drum. The take's Hits stay empty, so the caller decides whether to hand them over.
    calibrationTake calibration(int hitsPerDrum,
                                std::vector<std::vector<int64_t>>* truth = nullptr) const {
        std::vector<Strike> strikes;
        int64_t at = kRate / 2;
        if (truth) truth->assign(static_cast<size_t>(n), {});
        for (int d = 0; d < n; ++d) {
            const int count = d == n - 1 && hitsPerDrum < 0 ? 2 : std::abs(hitsPerDrum);
            for (int k = 0; k < count; ++k) {
                // Levels rise evenly in dB: ten hits go from -20 to 0 in steps of 20 / 9, about
                // 2.2 dB. The max() keeps a single hit from dividing by zero.
                strikes.push_back(
                    {d, at, std::pow(10.0, (-20 + 20.0 * k / std::max(1, count - 1)) / 20)});
                if (truth) (*truth)[static_cast<size_t>(d)].push_back(at);
                at += kRate * 3 / 10;
            }
            at += kRate / 2;
        }
        calibrationTake take;
        take.Rate = kRate;
        // at already stands half a second past the last hit's slot. Three drums of ten hits come
        // to 552000 samples, 11.5 s.
        take.Inputs = render(strikes, at + kRate / 2);
        return take;
    }

    // What the learner calls a path's gain: the energy it passes of the
    // source's first 30 ms.
    double trueGainDb(int src, int dst) const {
        const Path& p = paths[static_cast<size_t>(dst)][static_cast<size_t>(src)];
        const std::vector<double>& x = sounds[static_cast<size_t>(src)];
        std::vector<double> out(x.size() + static_cast<size_t>(p.delay), 0);
        double v = 0;
        for (size_t k = 0; k < x.size(); ++k) {
            v += (x[k] - v) * p.a;
            out[k + static_cast<size_t>(p.delay)] = p.gain * v;
        }
        double e = 0, eb = 0;
        // Both sums cover the same 1440 samples counted from the strike, so bleed that a long
        // delay pushes out of the window is not counted. With a delay of 100 samples, 1340 samples
        // of bleed are set against 1440 of the source.
        for (size_t k = 0; k < static_cast<size_t>(kRate * 30 / 1000); ++k) {
            e += x[k] * x[k];
            eb += out[k] * out[k];
        }
        return 10 * std::log10(eb / e);
    }
};

TEST(BleedLearner, RecoversTheGainsAndDelaysOfEveryPath) {
    for (int inputs : {2, 3}) {
        for (bool given : {false, true}) {
            SCOPED_TRACE(std::to_string(inputs) +
                         (given ? " inputs, hits given" : " inputs, hits found"));
            const Kit kit(inputs);
            std::vector<std::vector<int64_t>> truth;
            calibrationTake take = kit.calibration(10, &truth);
            // Without this the learner has to find the hits in the audio itself; both ways must
            // meet the same tolerances.
            if (given) take.Hits = truth;
            const Result<bleedProfile> r = learnBleed(take);
            ASSERT_TRUE(r.ok()) << r.error();
            const bleedProfile& p = r.value();
            ASSERT_EQ(p.inputs(), inputs);
            // One path per ordered pair of different inputs: 2 for two inputs, 6 for three.
            EXPECT_EQ(static_cast<int>(p.Paths.size()), inputs * (inputs - 1));
            for (int s = 0; s < inputs; ++s) {
                EXPECT_TRUE(p.Positions[static_cast<size_t>(s)].Learned);
                // The loudest calibration hit has gain 1, or 0 dB, and the drums peak near 1,
                // hence a top within 3 dB of zero.
                EXPECT_NEAR(p.Positions[static_cast<size_t>(s)].TopDb, 20 * std::log10(1.0), 3);
                for (int d = 0; d < inputs; ++d) {
                    if (d == s) continue;
                    // path() takes the source first, whereas kit.paths is indexed by destination
                    // first.
                    const bleedPath* b = p.path(s, d);
                    ASSERT_NE(b, nullptr);
                    EXPECT_NEAR(b->GainDb, kit.trueGainDb(s, d), 2) << s << ">" << d;
                    // A one-pole path's response is largest at its delay.
                    EXPECT_NEAR(pathDelay(*b),
                                kit.paths[static_cast<size_t>(d)][static_cast<size_t>(s)].delay, 2)
                        << s << ">" << d;
                    EXPECT_LT(b->RemainDb, -25) << s << ">" << d;
                }
            }
            // The profile survives its own text.
            EXPECT_TRUE(parseBleedProfile(formatBleedProfile(p)).ok());
        }
    }
}

TEST(BleedLearner, APositionWithTooFewHitsIsNotLearned) {
    const Kit kit(3);
    const Result<bleedProfile> r = learnBleed(kit.calibration(-10)); // the last drum twice
    ASSERT_TRUE(r.ok()) << r.error();
    const bleedProfile& p = r.value();
    EXPECT_TRUE(p.Positions[0].Learned);
    EXPECT_FALSE(p.Positions[2].Learned);
    // Two hits are too few to describe how drum 2 bleeds, so no path may start there.
    for (const bleedPath& b : p.Paths) EXPECT_NE(b.Source, 2);
    EXPECT_NE(p.path(0, 2), nullptr); // what reaches it is still learned
}

TEST(BleedLearner, RefusesATakeItCannotUse) {
    calibrationTake none;
    EXPECT_FALSE(learnBleed(none).ok());
    calibrationTake uneven;
    // Inputs of one take must be equally long; one sample of difference is enough for a refusal.
    uneven.Inputs = {std::vector<double>(1000), std::vector<double>(999)};
    EXPECT_FALSE(learnBleed(uneven).ok());
    calibrationTake hits;
    hits.Inputs = {std::vector<double>(1000), std::vector<double>(1000)};
    // One list of hits for two inputs: the lists must match the inputs in number.
    hits.Hits = {{100}};
    EXPECT_FALSE(learnBleed(hits).ok());
    // Silence: nothing learned, nothing crashes.
    calibrationTake quiet;
    quiet.Inputs = {std::vector<double>(48000), std::vector<double>(48000)};
    const Result<bleedProfile> r = learnBleed(quiet);
    // A silent take is a success with nothing learned, not an error, so callers have to look at
    // Learned.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().Positions[0].Learned);
    EXPECT_TRUE(r.value().Paths.empty());
}

// ------------------------------------------------------------- canceller --

// Runs inputs through the canceller in 64-frame blocks; the largest
// remaining() of each input over [from, to).
std::vector<double> cancel(bleedCanceller& c, std::vector<std::vector<double>>& io, int64_t from,
                           int64_t to) {
    std::vector<double> most(io.size(), 0);
    std::vector<double*> ptr(io.size());
    // process() works in place: it gets pointers into io, which holds the cleaned signal
    // afterwards. Callers that still need the recorded one must copy it first.
    for (int64_t b = 0; b + kFrames <= static_cast<int64_t>(io[0].size()); b += kFrames) {
        for (size_t k = 0; k < io.size(); ++k) ptr[k] = io[k].data() + b;
        c.process(ptr.data(), kFrames);
        // True for blocks that overlap the range at all. With from and to both 0 it never holds,
        // so such a call just runs the canceller and returns zeros.
        if (b + kFrames > from && b < to)
            for (size_t k = 0; k < io.size(); ++k)
                most[k] = std::fmax(most[k], c.remaining(static_cast<int>(k)));
    }
    return most;
}

double peak(const std::vector<double>& x, int64_t from, int64_t to) {
    double p = 0;
    for (int64_t k = from; k < to; ++k) p = std::fmax(p, std::fabs(x[static_cast<size_t>(k)]));
    return p;
}

class Canceller : public ::testing::Test {
  protected:
    void SetUp() override {
        // The profile is learned afresh for each test from a calibration of the same kit. If
        // learning fails, the fatal assertion here keeps the test body from running.
        const Result<bleedProfile> r = learnBleed(kit.calibration(10));
        ASSERT_TRUE(r.ok()) << r.error();
        profile = r.value();
    }
    Kit kit{3};
    bleedProfile profile;
};

TEST_F(Canceller, KeepsASoftHitStruckWithALoudOneAboveWhatRemains) {
    // A loud hit on input 1 and, 0.5 ms later, one 44 dB softer on input 2:
    // input 2 hears the loud one's bleed louder than its own hit.
    const int64_t at = kRate / 2, len = kRate;
    // About 0.0063 of full level.
    const double soft = std::pow(10.0, -44.0 / 20);
    for (int rounds : {0, 5}) {
        SCOPED_TRACE(rounds ? "rounds of subtraction" : "exact inverse");
        auto io = kit.render({{0, at, 1.0}, {1, at + 24, soft}}, len);
        const auto bleedOnly = kit.render({{0, at, 1.0}}, len);
        const auto softOnly = kit.render({{1, at + 24, soft}}, len);
        const int64_t from = at + 24, to = at + 24 + kRate * 5 / 1000;
        // Checks the premise first: were the bleed not at least twice the soft hit, the test would
        // prove little.
        ASSERT_GT(peak(bleedOnly[1], from, to), 2 * peak(softOnly[1], from, to));

        bleedCanceller c(profile, rounds);
        EXPECT_EQ(c.exact(), rounds == 0);
        const std::vector<double> remains = cancel(c, io, from, to);
        // What is left on input 2 is its own hit, and it stands well above
        // what the profile says remains of input 1's bleed.
        double err = 0;
        // Both renders carry the same noise, so this difference is purely leftover bleed plus what
        // the canceller did to the soft hit. It may reach a tenth of that hit's peak, 20 dB below
        // it.
        for (int64_t k = from; k < to; ++k)
            err = std::fmax(err, std::fabs(io[1][static_cast<size_t>(k)] -
                                           softOnly[1][static_cast<size_t>(k)]));
        EXPECT_LT(err, 0.1 * peak(softOnly[1], from, to));
        EXPECT_GT(peak(io[1], from, to), 4 * remains[1]);
        // Rules out a reported remainder of zero, with which the comparison before it would pass
        // for nothing.
        EXPECT_GT(remains[1], 0);
        // The loud hit is untouched on its own input (less what input 2 bled into it).
        EXPECT_NEAR(peak(io[0], at, to), peak(kit.render({{0, at, 1.0}}, len)[0], at, to), 0.01);
    }
}

TEST_F(Canceller, RemovesTheBleedOfTheWholeKitNotOnlyOfPairs) {
    // Every drum at once: each input's bleed, and the bleed of the bleed.
    const int64_t at = kRate / 2, len = kRate;
    auto io = kit.render({{0, at, 1.0}, {1, at, 1.0}, {2, at, 1.0}}, len);
    std::vector<std::vector<double>> alone;
    for (int d = 0; d < 3; ++d)
        alone.push_back(kit.render({{d, at, 1.0}}, len)[static_cast<size_t>(d)]);
    // Pairwise subtraction of the recorded inputs, for comparison.
    std::vector<std::vector<double>> pairwise = io;
    // Has to run before cancel() overwrites io. It subtracts recorded inputs that themselves
    // contain bleed, so with three drums sounding it takes away some of the third drum's sound as
    // well; that error is what the canceller must beat.
    for (const bleedPath& b : profile.Paths)
        for (int64_t t = 0; t < len; ++t)
            for (size_t k = 0; k < b.Taps.size(); ++k) {
                // Tap k acts Lag + k samples back. Positions before the start of the signal count
                // as silence.
                const int64_t from = t - b.Lag - static_cast<int64_t>(k);
                if (from >= 0)
                    pairwise[static_cast<size_t>(b.Destination)][static_cast<size_t>(t)] -=
                        b.Taps[k] * io[static_cast<size_t>(b.Source)][static_cast<size_t>(from)];
            }
    bleedCanceller c(profile);
    cancel(c, io, 0, 0);
    for (size_t d = 0; d < 3; ++d) {
        double whole = 0, pair = 0;
        // Squared errors are summed over the first 100 ms after the strike.
        for (int64_t t = at; t < at + kRate / 10; ++t) {
            const double truth = alone[d][static_cast<size_t>(t)];
            whole += std::pow(io[d][static_cast<size_t>(t)] - truth, 2);
            pair += std::pow(pairwise[d][static_cast<size_t>(t)] - truth, 2);
        }
        EXPECT_LT(whole * 10, pair) << "input " << d; // 10 dB better than pairwise
    }
}

TEST_F(Canceller, AllocatesNothingAndSurvivesNonFiniteSamples) {
    bleedCanceller c(profile);
    std::vector<std::vector<double>> io =
        kit.render({{0, 100, 1.0}, {2, 2000, 0.5}}, 8 * kFrames * 10);
    std::vector<double*> ptr(io.size());
    long allocations = 0;
    {
        // The counter's scope holds nothing but the block loop. The pointers and signals are
        // allocated before it, and the expectation comes after it, so their own allocations are
        // not counted.
        vh::testing::AllocationCount counter;
        for (size_t b = 0; b + kFrames <= io[0].size(); b += kFrames) {
            for (size_t k = 0; k < io.size(); ++k) ptr[k] = io[k].data() + b;
            c.process(ptr.data(), kFrames);
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0);
    std::vector<std::vector<double>> bad(3, std::vector<double>(kFrames, 0.1));
    bad[0][3] = std::nan("");
    bad[1][5] = INFINITY;
    for (size_t k = 0; k < 3; ++k) ptr[k] = bad[k].data();
    c.process(ptr.data(), kFrames);
    // Four blocks of silence follow the bad one. All of them must be finite, but only the last has
    // to be quiet, which gives the canceller's memory time to empty.
    std::vector<std::vector<double>> after(3, std::vector<double>(kFrames * 4, 0));
    for (int b = 0; b < 4; ++b) {
        for (size_t k = 0; k < 3; ++k) ptr[k] = after[k].data() + b * kFrames;
        c.process(ptr.data(), kFrames);
    }
    for (const auto& x : after)
        for (double v : x) ASSERT_TRUE(std::isfinite(v));
    // Index 2 was fed no bad sample itself, so this looks at what could reach it over its paths.
    // Finiteness is checked first because fmax() in peak() passes over NaN.
    EXPECT_LT(peak(after[2], 3 * kFrames, 4 * kFrames), 1e-3); // and no trace of them stays
}

TEST(BleedCancellerSafety, APathSystemThatCouldRunAwayGetsRoundsOfSubtraction) {
    // Two inputs hearing each other nearly at full level: the exact inverse
    // would ring on for ever; rounds of subtraction stay bounded.
    bleedProfile p;
    p.Positions = {{-90, 0, -6, true}, {-90, 0, -6, true}};
    // Each trip round the two paths keeps 0.99 * 0.99 = 0.9801 of the signal, so an impulse needs
    // about 34 trips to fall to half.
    p.Paths.push_back({0, 1, 1, 0, -30, {0.99}});
    p.Paths.push_back({1, 0, 1, 0, -30, {0.99}});
    bleedCanceller c(p);
    EXPECT_FALSE(c.exact());
    EXPECT_GT(c.loopBound(), 0.98);
    std::vector<std::vector<double>> io(2, std::vector<double>(kRate / 10, 0));
    // A single unit impulse, so the bound of 4 below is four times the input's peak.
    io[0][0] = 1;
    cancel(c, io, 0, 0);
    for (const auto& x : io)
        for (double v : x) ASSERT_LE(std::fabs(v), 4.0);
    // An ordinary kit's profile is undone exactly.
    p.Paths[0].Taps = {0.3};
    p.Paths[1].Taps = {0.2};
    EXPECT_TRUE(bleedCanceller(p).exact());
}

} // namespace
} // namespace vh
