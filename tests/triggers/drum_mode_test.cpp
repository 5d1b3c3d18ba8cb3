// Drum mode (field 8 = 1): one onset per hit, in the buffer of the hit or
// the next, with the hit's velocity; and a mode-0 entry that behaves bit for
// bit as the level detector always has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/counting_allocator.hpp"
#include "common/test_views.hpp"
#include "detector_fixture.hpp"
#include "engine/host.hpp"
#include "support/rounding.hpp"
#include "triggers/drum_detector.hpp"
#include "triggers/trigger.hpp"

namespace vh {
namespace {

using vh::trigtest::DetectorHost;

constexpr int64_t kRate = 48000;
constexpr int64_t kFrames = 64;
constexpr double kTwoPi = 6.283185307179586;

// ------------------------------------------------------------- drum sounds --

// Noise from a fixed linear congruential generator: the same on every
// platform and library.
struct Noise {
    uint64_t state = 12345;
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0; // -1..1
    }
};

enum class Drum { Kick, Snare, Tom, Hat, Cymbal };
const char* name(Drum d) {
    switch (d) {
    case Drum::Kick:
        return "kick";
    case Drum::Snare:
        return "snare";
    case Drum::Tom:
        return "tom";
    case Drum::Hat:
        return "hat";
    case Drum::Cymbal:
        return "cymbal";
    }
    return "";
}

// Rough models of the drums, peaking near full scale at gain 1: what matters
// here is a sharp attack followed by a tail that rings (tom, cymbal), booms
// at a low pitch (kick) or rattles (snare).
std::vector<double> drumSound(Drum d, uint64_t seed = 1) {
    Noise n{seed};
    std::vector<double> s(static_cast<size_t>(kRate * 2));
    double hp = 0, prev = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double w = n.next();
        double v = 0;
        switch (d) {
        case Drum::Kick:
            v = 0.8 * std::sin(kTwoPi * 55 * t) * std::exp(-t / 0.12) +
                0.3 * w * std::exp(-t / 0.002);
            break;
        case Drum::Snare:
            v = 0.45 * std::sin(kTwoPi * 190 * t) * std::exp(-t / 0.06) +
                0.45 * w * std::exp(-t / 0.08);
            break;
        case Drum::Tom:
            v = 0.8 * std::sin(kTwoPi * 110 * t) * std::exp(-t / 0.3) +
                0.15 * w * std::exp(-t / 0.005);
            break;
        case Drum::Hat:
            hp = w - prev; // noise leaning to the highs
            prev = w;
            v = 0.45 * hp * std::exp(-t / 0.025);
            break;
        case Drum::Cymbal:
            hp = w - prev;
            prev = w;
            v = 0.45 * hp * std::exp(-t / 0.8);
            break;
        }
        s[i] = v;
    }
    return s;
}

struct Placed {
    int64_t at; // frame of the attack
    Drum drum;
    double gainDb;
};

// Every hit of one drum is the same recording, at its own gain.
std::vector<double> mixTrack(const std::vector<Placed>& hits, int64_t length) {
    std::vector<double> track(static_cast<size_t>(length), 0.0);
    for (size_t h = 0; h < hits.size(); ++h) {
        const std::vector<double> s = drumSound(hits[h].drum);
        const double g = std::pow(10.0, hits[h].gainDb / 20);
        for (size_t j = 0; j < s.size() && hits[h].at + static_cast<int64_t>(j) < length; ++j)
            track[hits[h].at + j] += g * s[j];
    }
    return track;
}

struct Seen {
    int64_t buffer;
    int32_t code;
    int32_t level;     // as the report thread sends it
    int64_t frame = 0; // the edge's frame of the stream
};

// Runs a track through the detector pass, one trigger entry on input 1, and
// takes the edges the way the report thread does, after every buffer.
std::vector<Seen> runTrack(const std::vector<double>& track, const std::string& entry) {
    DetectorHost f(1, 0, kFrames);
    f.h.setTriggers(entry);
    std::vector<int32_t> half[2] = {std::vector<int32_t>(kFrames), std::vector<int32_t>(kFrames)};
    f.table().buffers[0].Buffer0 = reinterpret_cast<uintptr_t>(half[0].data());
    f.table().buffers[0].Buffer1 = reinterpret_cast<uintptr_t>(half[1].data());
    std::vector<Seen> edges;
    for (int64_t b = 0; (b + 1) * kFrames <= static_cast<int64_t>(track.size()); ++b) {
        for (int64_t j = 0; j < kFrames; ++j) {
            double x = track[b * kFrames + j];
            x = x > 1 ? 1 : (x < -1 ? -1 : x);
            half[b % 2][j] = roundToInt32(x * 2147483647.0);
        }
        // Buffer b starts at frame b * kFrames of the stream.
        BufferCycleTestView::detect(f.h.cycle, static_cast<uintptr_t>(b % 2), b * kFrames);
        auto ring = f.h.triggers.results().edges(0);
        for (const vh::Edge* e = ring.front(); e != nullptr; e = ring.front()) {
            edges.push_back({b, e->code, e->level, e->frame});
            ring.pop();
        }
    }
    return edges;
}

const std::string kDrumEntry = "1,1,,,,,1,1"; // drum mode, every setting at its default

std::vector<Seen> onsets(const std::vector<Seen>& edges) {
    std::vector<Seen> out;
    for (const Seen& e : edges)
        if (e.code == EdgeOnset) out.push_back(e);
    return out;
}

// Every hit gives one onset, in the buffer of its attack or the next, and
// nothing else fires; no retrigger code ever.
void expectOneOnsetPerHit(const std::vector<Placed>& hits, const std::vector<Seen>& edges) {
    const std::vector<Seen> on = onsets(edges);
    ASSERT_EQ(on.size(), hits.size());
    for (size_t h = 0; h < hits.size(); ++h) {
        SCOPED_TRACE(::testing::Message() << "hit " << h << " at frame " << hits[h].at);
        EXPECT_GE(on[h].buffer, hits[h].at / kFrames);
        EXPECT_LE(on[h].buffer, hits[h].at / kFrames + 1);
    }
    for (const Seen& e : edges) EXPECT_NE(e.code, EdgeRetrigger);
}

// ------------------------------------------------------------------ hits ----

// An onset names the sample where the hit began, wherever it falls in its
// buffer and whichever buffer reports it (the one before, for an attack
// near a buffer's end): a few frames from the true start on silence, and
// well within one sub-block (16 frames) over the tail of a loud hit of
// another drum, where what rang before hides the attack's first samples.
// Releases name their buffer.
TEST(DrumMode, OnsetFrameIsTheSampleWhereTheHitBegan) {
    const struct {
        Drum drum;
        int64_t offset;  // within its buffer
        Drum under;      // the drum whose tail it falls in ...
        double underDb;  // ... at this gain, none below -100
        int64_t afterMs; // ... struck this long before
        int64_t near;    // the onset frame is this close to the true start
    } cases[] = {
        {Drum::Kick, 0, Drum::Kick, -200, 0, 2},     {Drum::Snare, 5, Drum::Kick, -200, 0, 2},
        {Drum::Tom, 31, Drum::Kick, -200, 0, 2},     {Drum::Hat, 47, Drum::Kick, -200, 0, 2},
        {Drum::Cymbal, 63, Drum::Kick, -200, 0, 2},  {Drum::Snare, 62, Drum::Kick, -200, 0, 2},
        {Drum::Kick, 17, Drum::Kick, -200, 0, 2},    {Drum::Hat, 1, Drum::Kick, -200, 0, 2},
        {Drum::Snare, 40, Drum::Kick, 0, 150, 8},    {Drum::Hat, 9, Drum::Tom, 0, 100, 8},
        {Drum::Kick, 60, Drum::Cymbal, -6, 300, 8},  {Drum::Hat, 30, Drum::Kick, 0, 80, 8},
        {Drum::Snare, 50, Drum::Cymbal, -6, 200, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << name(c.drum) << " at offset " << c.offset << " after "
                                          << name(c.under) << " at " << c.underDb << " dB");
        const int64_t at = 400 * kFrames + c.offset;
        std::vector<Placed> hits = {{at, c.drum, -6}};
        if (c.underDb > -100) hits.insert(hits.begin(), {at - c.afterMs * 48, c.under, c.underDb});
        const std::vector<Seen> edges = runTrack(mixTrack(hits, at + kRate), kDrumEntry);
        const std::vector<Seen> on = onsets(edges);
        ASSERT_EQ(on.size(), hits.size());
        EXPECT_LE(on.back().frame, at + c.near);
        EXPECT_GE(on.back().frame, at - c.near);
        for (const Seen& e : edges)
            if (e.code == EdgeRelease) {
                EXPECT_EQ(e.frame, e.buffer * kFrames);
            }
    }
}

// The level detector names the first frame of the buffer whose level
// crossed, for onsets, retriggers and releases alike.
TEST(DrumMode, LevelDetectorEdgeFrameIsItsBuffersFirstFrame) {
    const std::vector<Seen> edges = runTrack(
        mixTrack({{40 * kFrames + 30, Drum::Snare, 0}, {200 * kFrames + 3, Drum::Tom, 0}}, kRate),
        "1,1,,,35,50,1");
    ASSERT_FALSE(onsets(edges).empty());
    for (const Seen& e : edges) EXPECT_EQ(e.frame, e.buffer * kFrames);
}

TEST(DrumMode, EachDrumTypeFiresOnceWithItsVelocity) {
    for (Drum d : {Drum::Kick, Drum::Snare, Drum::Tom, Drum::Hat, Drum::Cymbal}) {
        SCOPED_TRACE(name(d));
        // Gains rising by 6 dB, then the loudest again at another place in
        // its buffer; 2.5 s apart, so each hit stands alone.
        const double gains[] = {-24, -18, -12, -6, 0, 0};
        std::vector<Placed> hits;
        for (size_t k = 0; k < std::size(gains); ++k)
            hits.push_back(
                {static_cast<int64_t>(kRate / 4 + k * (kRate * 5 / 2) + k * 13), d, gains[k]});
        const std::vector<Seen> edges =
            runTrack(mixTrack(hits, hits.back().at + 3 * kRate), kDrumEntry);
        expectOneOnsetPerHit(hits, edges);
        const std::vector<Seen> on = onsets(edges);
        if (on.size() != hits.size()) continue;
        // 6 dB is 11 points on the level scale: each louder hit reads higher.
        for (size_t k = 1; k + 1 < on.size(); ++k) {
            EXPECT_GE(on[k].level - on[k - 1].level, 7) << "hit " << k;
            EXPECT_LE(on[k].level - on[k - 1].level, 15) << "hit " << k;
        }
        EXPECT_NEAR(on[5].level, on[4].level, 2); // equal hits, equal levels
        EXPECT_GE(on[4].level, 85);               // near full scale
        // Each hit is released before the next one (a parent can choke it).
        int releases = 0;
        for (const Seen& e : edges) releases += e.code == EdgeRelease;
        EXPECT_EQ(releases, static_cast<int>(hits.size()));
    }
}

TEST(DrumMode, HitsInsideARingingTailFireOnceEach) {
    // A tom rings for seconds and a cymbal longer: their tails never fire,
    // and a new hit rising out of them does, once.
    const std::vector<Placed> cases[] = {
        {{12000, Drum::Tom, 0}, {12000 + kRate * 3 / 10, Drum::Tom, 0}},
        {{12000, Drum::Tom, 0}, {12000 + kRate / 5, Drum::Snare, -12}},
        {{12000, Drum::Cymbal, 0}, {12000 + kRate / 4, Drum::Snare, -12}},
        {{12000, Drum::Cymbal, 0}, {12000 + kRate / 4, Drum::Kick, -12}},
        {{12000, Drum::Kick, 0}, {12000 + kRate / 8, Drum::Hat, -18}},
        {{12000, Drum::Cymbal, 0}, {12000 + kRate / 2, Drum::Cymbal, -3}},
    };
    for (const auto& hits : cases) {
        SCOPED_TRACE(::testing::Message() << name(hits[0].drum) << " then " << name(hits[1].drum));
        expectOneOnsetPerHit(hits,
                             runTrack(mixTrack(hits, hits.back().at + 3 * kRate), kDrumEntry));
    }
}

TEST(DrumMode, SoftHitsDeepInALoudTailFire) {
    // A soft hit 200 ms into a full-scale tail, about 30 dB below it: it
    // stands out in one band (a snare's body under a cymbal's wash, a tom's
    // click over its own ring) while the others hardly move.
    const std::vector<Placed> cases[] = {
        {{12000, Drum::Cymbal, 0}, {12000 + kRate / 5, Drum::Snare, -27}},
        {{12000, Drum::Tom, 0}, {12000 + kRate / 5, Drum::Tom, -33}},
    };
    for (const auto& hits : cases) {
        SCOPED_TRACE(::testing::Message() << name(hits[0].drum) << " then " << name(hits[1].drum));
        expectOneOnsetPerHit(hits, runTrack(mixTrack(hits, hits.back().at + kRate), kDrumEntry));
    }
}

TEST(DrumMode, FlamTwentyMillisecondsApartFiresTwice) {
    // A grace note and the main stroke 20 ms apart, each at its own velocity.
    const std::vector<Placed> hits = {{10000, Drum::Snare, -10},
                                      {10000 + kRate / 50, Drum::Snare, 0}};
    const std::vector<Seen> edges = runTrack(mixTrack(hits, 3 * kRate), kDrumEntry);
    expectOneOnsetPerHit(hits, edges);
    const std::vector<Seen> on = onsets(edges);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_GT(on[1].level, on[0].level);
}

TEST(DrumMode, SoftHitAfterALoudOne) {
    // A ghost note 18 dB down, 250 ms after an accent on the same drum.
    for (Drum d : {Drum::Snare, Drum::Kick, Drum::Hat}) {
        SCOPED_TRACE(name(d));
        const std::vector<Placed> hits = {{10000, d, 0}, {10000 + kRate / 4, d, -18}};
        const std::vector<Seen> edges = runTrack(mixTrack(hits, 3 * kRate), kDrumEntry);
        expectOneOnsetPerHit(hits, edges);
        const std::vector<Seen> on = onsets(edges);
        ASSERT_EQ(on.size(), 2u);
        // 18 dB is 33 points; the tail of the loud hit adds to the soft one
        // (the kick's, still 20 dB down, the most).
        EXPECT_GE(on[0].level - on[1].level, 18);
        EXPECT_LE(on[0].level - on[1].level, 36);
    }
}

TEST(DrumMode, AnyBufferSizeAndRate) {
    // One snare hit, then a tom hit 300 ms later: two onsets, two releases,
    // whatever the buffer size and rate (the sounds are just read at it).
    struct Case {
        int64_t frames, rate;
    };
    const Case cases[] = {{1, 48000},  {16, 48000}, {100, 48000},  {2048, 48000},
                          {64, 44100}, {64, 96000}, {512, 192000}, {64, 8000}};
    const std::vector<Placed> hits = {{5000, Drum::Snare, -6},
                                      {5000 + kRate * 3 / 10, Drum::Tom, 0}};
    const std::vector<double> track = mixTrack(hits, 3 * kRate);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frames << " frames at " << c.rate);
        DetectorHost f(1, 0, c.frames);
        f.h.session.driverless(c.rate);
        f.h.setTriggers(kDrumEntry);
        std::vector<int32_t> buf(static_cast<size_t>(c.frames));
        f.table().buffers[0].Buffer0 = f.table().buffers[0].Buffer1 =
            reinterpret_cast<uintptr_t>(buf.data());
        int onsetCount = 0, releases = 0;
        for (int64_t b = 0; (b + 1) * c.frames <= static_cast<int64_t>(track.size()); ++b) {
            for (int64_t j = 0; j < c.frames; ++j)
                buf[j] = roundToInt32(track[b * c.frames + j] * 2147483647.0);
            f.pass(static_cast<uintptr_t>(b % 2));
            const int32_t code = f.takeEdge(0);
            onsetCount += code == EdgeOnset;
            releases += code == EdgeRelease;
        }
        EXPECT_EQ(onsetCount, 2);
        EXPECT_EQ(releases, 2);
    }
}

TEST(DrumMode, ThresholdAndEnabledKeepTheirMeaning) {
    const std::vector<Placed> hits = {{10000, Drum::Snare, -30}}; // level about 44
    const std::vector<double> track = mixTrack(hits, 2 * kRate);
    EXPECT_EQ(onsets(runTrack(track, "1,1,,,40,,1,1")).size(), 1u);
    EXPECT_EQ(onsets(runTrack(track, "1,1,,,60,,1,1")).size(), 0u);
    EXPECT_EQ(runTrack(track, "1,1,,,40,,0,1").size(), 0u);
    // The band still filters: a hat above 2 kHz does not pass 20..200 Hz.
    const std::vector<Placed> hat = {{10000, Drum::Hat, -6}};
    EXPECT_EQ(onsets(runTrack(mixTrack(hat, 2 * kRate), "1,1,20,200,35,,1,1")).size(), 0u);
}

// ------------------------------------------------------ level mode, as is ----

// The level detector step as it has always been, written out plainly.
struct ReferenceTrigger {
    double hpA, lpA;
    double hpIn[2] = {0, 0}, hpOut[2] = {0, 0}, lp[2] = {0, 0};
    double threshold;
    int64_t retrigMs;
    bool on = false;
    int64_t since = int64_t{1} << 60;
    double valley = 100;

    // Returns the stored level and sets the edge code.
    int32_t step(const std::vector<int32_t>& buf, int32_t& edge) {
        double peak = 0, sum = 0;
        for (int32_t v : buf) {
            double x = static_cast<double>(v) / 2147483648.0;
            for (int s = 0; s < 2; ++s) {
                const double h = (hpOut[s] + x - hpIn[s]) * hpA;
                hpIn[s] = x;
                hpOut[s] = h;
                const double y = lp[s] + (h - lp[s]) * lpA;
                lp[s] = y;
                x = y;
            }
            if (std::fabs(x) > peak) peak = std::fabs(x);
            sum = sum + x * x;
        }
        // State this small is flushed to zero after every block.
        for (double* v : {&hpIn[0], &hpIn[1], &hpOut[0], &hpOut[1], &lp[0], &lp[1]})
            if (std::fabs(*v) < 1e-30) *v = 0;
        const double level = levelCurve(std::sqrt(sum / static_cast<double>(buf.size())), peak);
        int64_t retrig = roundToInt64(static_cast<double>(retrigMs) / 1000 * kRate);
        if (retrig < 1) retrig = 1;
        since += static_cast<int64_t>(buf.size());
        const double release = threshold - 6 > 0 ? threshold - 6 : 0;
        edge = 0;
        if (!on) {
            if (level >= threshold && since >= retrig) {
                on = true;
                since = 0;
                valley = level;
                edge = EdgeOnset;
            }
        } else if (level <= release) {
            on = false;
            valley = level;
            edge = EdgeRelease;
        } else {
            if (level < valley) valley = level;
            if (since >= retrig && level >= threshold && level - valley >= 8) {
                since = 0;
                valley = level;
                edge = EdgeRetrigger;
            }
        }
        return roundToInt32(level);
    }
};

TEST(DrumMode, ModeZeroIsTheLevelDetectorBitForBit) {
    // Entries of seven fields, and entries that say mode 0 (or a mode that is
    // not drum mode) with drum settings after it, on the same drum track.
    const char* const entries[] = {
        "1,1,60,4000,35,50,1",           "1,1,60,4000,35,50,1,0", "1,1,60,4000,35,50,1,0,9,9,9,9",
        "1,1,60,4000,35,50,1,7,1,1,1,1", "1,1,20,20000,20,0,1,x", "1,1,100,8000,65,130,1,,3",
    };
    std::vector<Placed> hits;
    const Drum kinds[] = {Drum::Kick, Drum::Snare, Drum::Tom, Drum::Hat, Drum::Cymbal};
    for (int k = 0; k < 30; ++k)
        hits.push_back({kRate / 10 + k * 7001, kinds[k % 5], -3.0 * (k % 8)});
    const std::vector<double> track = mixTrack(hits, 30 * 7001 + kRate);

    for (const char* entry : entries) {
        SCOPED_TRACE(entry);
        DetectorHost f(1, 0, kFrames);
        f.h.setTriggers(entry);
        ASSERT_EQ(f.h.triggers.table().size(), 1u);
        const trigger& t = f.h.triggers.table()[0];
        EXPECT_EQ(t.Mode, TriggerMode::Level);
        ReferenceTrigger ref{t.Filter.hpAlpha, t.Filter.lpAlpha, {}, {}, {},
                             t.Threshold,      t.RetrigMs};
        std::vector<int32_t> half[2] = {std::vector<int32_t>(kFrames),
                                        std::vector<int32_t>(kFrames)};
        f.table().buffers[0].Buffer0 = reinterpret_cast<uintptr_t>(half[0].data());
        f.table().buffers[0].Buffer1 = reinterpret_cast<uintptr_t>(half[1].data());
        int fired = 0;
        for (int64_t b = 0; (b + 1) * kFrames <= static_cast<int64_t>(track.size()); ++b) {
            for (int64_t j = 0; j < kFrames; ++j) {
                double x = track[b * kFrames + j];
                x = x > 1 ? 1 : (x < -1 ? -1 : x);
                half[b % 2][j] = roundToInt32(x * 2147483647.0);
            }
            f.pass(static_cast<uintptr_t>(b % 2));
            int32_t edge = 0;
            const int32_t level = ref.step(half[b % 2], edge);
            ASSERT_EQ(f.h.triggers.results().level(0), level) << "buffer " << b;
            ASSERT_EQ(f.h.triggers.results().on(0), ref.on ? 1 : 0) << "buffer " << b;
            const vh::Edge* e = f.h.triggers.results().edges(0).front();
            ASSERT_EQ(e != nullptr ? e->code : 0, edge) << "buffer " << b;
            if (e != nullptr) {
                ASSERT_EQ(e->level, level); // the level of the block that fired
                f.h.triggers.results().edges(0).pop();
            }
            const trigger& now = f.h.triggers.table()[0];
            ASSERT_EQ(now.FramesSinceFire, ref.since);
            ASSERT_EQ(std::memcmp(&now.Valley, &ref.valley, sizeof(double)), 0);
            fired += edge == EdgeOnset || edge == EdgeRetrigger;
        }
        EXPECT_GT(fired, 5); // the track did exercise the state machine
    }
}

// --------------------------------------------------------------- settings ----

TEST(DrumMode, SettingsWithDefaultsAndLimits) {
    constexpr TriggerMode kLevel = TriggerMode::Level, kDrum = TriggerMode::Drum;
    struct Case {
        const char* entry;
        TriggerMode mode;
        double margin, mask, scan, decay;
    };
    const Case cases[] = {
        {"1,1,,,,,1", kLevel, 3, 18, 1, 50},
        {"1,1,,,,,1,", kLevel, 3, 18, 1, 50},
        {"1,1,,,,,1,2", kLevel, 3, 18, 1, 50},
        {"1,1,,,,,1,1", kDrum, 3, 18, 1, 50},
        {"1,1,,,,,1, +1 ", kDrum, 3, 18, 1, 50},
        {"1,1,,,,,1,1,6", kDrum, 6, 18, 1, 50},
        {"1,1,,,,,1,1,6,25,1.5,200", kDrum, 6, 25, 1.5, 200},
        {"1,1,,,,,1,1,6,25,1.5,200,,,99", kDrum, 6, 25, 1.5, 200}, // fields past 14 ignored
        {"1,1,,,,,1,1,,,,", kDrum, 3, 18, 1, 50},
        {"1,1,,,,,1,1,0.5,1,0.1,1", kDrum, 1, 2, 0.3, 5},        // lower limits
        {"1,1,,,,,1,1,100,9999,5,1e9", kDrum, 30, 500, 2, 2000}, // upper limits
        {"1,1,,,,,1,1,-inf,inf,x,%33", kDrum, 1, 500, 1, 50},
        {"1,1,,,,,1,1,nan,nan,nan,nan", kDrum, 3, 18, 1, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        host h;
        h.setTriggers(c.entry);
        ASSERT_EQ(h.triggers.table().size(), 1u);
        const trigger& t = h.triggers.table()[0];
        EXPECT_EQ(t.Mode, c.mode);
        EXPECT_EQ(t.Drum.MarginDb, c.margin);
        EXPECT_EQ(t.Drum.MaskMs, c.mask);
        EXPECT_EQ(t.Drum.ScanMs, c.scan);
        EXPECT_EQ(t.Drum.DecayMs, c.decay);
        // Fields 1 to 7 read as ever.
        EXPECT_EQ(t.Threshold, 35);
        EXPECT_EQ(t.RetrigMs, 180);
    }
    // An entry still needs seven fields: "1,1" sets no trigger, and a drum
    // entry's fields do not move positions.
    host h;
    h.setTriggers("1,1;2,2,,,,,1,1;3,3,,,,,1");
    ASSERT_EQ(h.triggers.table().size(), 2u);
    EXPECT_EQ(h.triggers.table()[0].Mode, TriggerMode::Drum);
    EXPECT_EQ(h.triggers.table()[0].InputChannel, 2);
    EXPECT_EQ(h.triggers.table()[1].Mode, TriggerMode::Level);
}

TEST(DrumMode, PassAllocatesNothing) {
    DetectorHost f(8, 0, kFrames);
    for (int c = 0; c < 8; ++c) {
        f.sine(c, 0, 0.5, 500 + 100 * c);
        f.silence(c, 1);
    }
    f.h.setTriggers("1,1,,,,,1,1;2,2,,,,,1,1;3,3,,,,,1,1;4,4,,,,,1,1;"
                    "5,5,,,,,1,1;6,6,,,,,1,1;7,7,,,,,1,1;8,8,,,,,1,1");
    long allocations = 0;
    int32_t edges = 0;
    {
        vh::testing::AllocationCount counter;
        for (int b = 0; b < 400; ++b) {
            // Bursts of 20 buffers, then silence: onsets and releases.
            f.pass(static_cast<uintptr_t>((b / 20) % 2)); // half 0 holds tones, half 1 silence
            edges |= f.takeEdge(0) != 0;
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(edges);
}

// -------------------------------------------------------------- crosstalk ----

// Input 1 carries a drum-like hit (1 kHz, falling with a 10 ms time
// constant) at peak a1 from frame 1000 and input 2 one at a2, `late` frames
// later (earlier if negative); the onsets each position reported over 0.3 s,
// in buffers of `frames`.
std::vector<int> onsetsPerPosition(const std::string& table, double a1, double a2, int64_t late,
                                   int64_t frames) {
    DetectorHost f(2, 0, frames);
    EXPECT_EQ(f.h.setTriggers(table), 0);
    const size_t positions = f.h.triggers.table().size();
    std::vector<int> onsets(positions, 0);
    for (int64_t b = 0; b < 14400 / frames; ++b) {
        const int half = static_cast<int>(b % 2);
        for (int c = 0; c < 2; ++c) {
            const asioBufferInfo& info = f.table().buffers[static_cast<size_t>(c)];
            auto* out = reinterpret_cast<int32_t*>(half ? info.Buffer1 : info.Buffer0);
            const double a = c == 0 ? a1 : a2;
            for (int64_t j = 0; j < frames; ++j) {
                const double t =
                    static_cast<double>(b * frames + j - 1000 - (c == 1 ? late : 0)) / 48000;
                const double x =
                    t < 0 ? 0 : a * std::sin(6.283185307179586 * 1000 * t) * std::exp(-t / 0.01);
                out[j] = roundToInt32(x * 2147483647.0);
            }
        }
        {
            vh::testing::AllocationCount counter;
            f.pass(static_cast<uintptr_t>(half));
            EXPECT_EQ(counter.count(), 0) << "buffer " << b;
        }
        for (size_t i = 0; i < positions; ++i)
            for (int32_t e = f.takeEdge(static_cast<int>(i)); e != 0;
                 e = f.takeEdge(static_cast<int>(i)))
                onsets[i] += e == EdgeOnset;
    }
    return onsets;
}

TEST(DrumCrosstalk, WhoDropsWhomDoesNotDependOnPositionsOrBuffers) {
    const std::string snare = "1,1,,,,,1,1,,,,,10";
    const std::string tom = "2,2,,,,,1,1,,,,,10";
    struct Case {
        const char* name;
        std::string table;
        double a1, a2;
        int64_t late; // input 2 after input 1, frames
        std::vector<int> onsets;
    };
    const Case cases[] = {
        {"bleed 20 dB down, 1 ms later", snare + ";" + tom, 0.5, 0.05, 48, {1, 0}},
        {"bleed 20 dB down at once", snare + ";" + tom, 0.5, 0.05, 0, {1, 0}},
        // Seen first on the quieter input: the louder rise comes within its
        // scan, and may still be measuring its peak when the onset is due.
        {"bleed caught first", snare + ";" + tom, 0.5, 0.05, -16, {1, 0}},
        {"the quieter input first in the table", tom + ";" + snare, 0.5, 0.05, 48, {0, 1}},
        {"bleed 6 dB down is a hit of its own at 10 dB", snare + ";" + tom, 0.5, 0.25, 48, {1, 1}},
        {"crosstalk off on the quieter trigger", snare + ";2,2,,,,,1,1", 0.5, 0.05, 48, {1, 1}},
        // A level-detector trigger neither causes drops nor is dropped.
        {"the louder input in level mode", "1,1,,,,,1;" + tom, 0.5, 0.05, 48, {1, 1}},
        {"the quieter input in level mode", snare + ";2,2,,,,,1,0,,,,,10", 0.5, 0.05, 48, {1, 1}},
        {"an input alone", snare + ";" + tom, 0, 0.05, 48, {0, 1}},
        // Past the mask time (18 ms) the louder input's hit is history.
        {"a soft hit 30 ms after a loud one", snare + ";" + tom, 0.5, 0.05, 1440, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int64_t frames : {32, 64, 512}) {
            SCOPED_TRACE(frames);
            EXPECT_EQ(onsetsPerPosition(c.table, c.a1, c.a2, c.late, frames), c.onsets);
        }
    }
}

TEST(DrumCrosstalk, VelocityTopStretchesOnlyTheOnsetsVelocity) {
    // Equal hits at -3 dBFS, read with the default top and with the top at
    // 0 dBFS on the same input; the live level is the same for both.
    DetectorHost f(1, 0, 64);
    ASSERT_EQ(f.h.setTriggers("1,1,,,,,1,1;2,1,,,,,1,1,,,,,,0"), 0);
    std::vector<int32_t> velocities[2];
    for (int b = 0; b < 200; ++b) {
        const bool hit = (b >= 10 && b < 20) || (b >= 110 && b < 120);
        if (hit)
            f.sine(0, b % 2, std::pow(10.0, -3.0 / 20), 1000, (b % 100 - 10) * 64);
        else
            f.silence(0, b % 2);
        f.pass(static_cast<uintptr_t>(b % 2));
        EXPECT_EQ(f.h.triggers.results().level(0), f.h.triggers.results().level(1));
        for (size_t i = 0; i < 2; ++i)
            for (const Edge* e = f.h.triggers.results().edges(i).front(); e != nullptr;
                 e = f.h.triggers.results().edges(i).front()) {
                if (e->code == EdgeOnset) velocities[i].push_back(e->level);
                f.h.triggers.results().edges(i).pop();
            }
    }
    EXPECT_EQ(velocities[0], (std::vector<int32_t>{100, 100}));
    ASSERT_EQ(velocities[1].size(), 2u);
    EXPECT_EQ(velocities[1][0], velocities[1][1]);
    EXPECT_NEAR(velocities[1][0], 95, 1); // (60 - 3) / 60
}

TEST(DrumCrosstalk, RefusedSettingsLeaveTheTableAsItWas) {
    struct Case {
        const char* list;
        int64_t refused;
    };
    const Case cases[] = {
        {"1,1,,,,,1,1,,,,,40.01", 1},   {"1,1,,,,,1,1,,,,,-0.5", 1},
        {"1,1,,,,,1,1,,,,,inf", 1},     {"1,1,,,,,1,1,,,,,,-40.5", 1},
        {"1,1,,,,,1,1,,,,,,nan", 1},    {"1,1,,,,,1;1,1,,,,,1,1,,,,,1e3", 2},
        {"1,1,,,,,1,1,,,,,40,-40", 0},  {"1,1,,,,,1,1,,,,,0,0", 0},
        {"1,1,,,,,1,1,,,,, 12 ,-3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        host h;
        ASSERT_EQ(h.setTriggers("5,1,,,,,1,1,,,,,7,-2"), 0);
        EXPECT_EQ(h.setTriggers(c.list), c.refused);
        const trigger& t = h.triggers.table()[0];
        if (c.refused != 0) {
            EXPECT_EQ(t.Number, 5);
            EXPECT_EQ(t.Drum.CrosstalkDb, 7);
            EXPECT_EQ(t.Drum.TopDb, -2);
        }
    }
}

} // namespace
} // namespace vh
