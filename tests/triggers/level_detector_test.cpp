/*
 * Checks level triggers from their arithmetic up to whole detector passes over driver buffers. A
 * pass band-filters the input a trigger watches, turns the rms and peak of the result into a 0 to
 * 100 level, advances the on/off state machine, then publishes the level and on flag and queues
 * any edge. Edge codes are 1 for an onset, 2 for a retrigger and -1 for a release; a read giving 0
 * means nothing waits. Filter and trigger state live in the table and carry over between passes,
 * and queued edges stay until taken, so the order of passes and reads matters in each test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/test_views.hpp"
#include "detector_fixture.hpp"
#include "dsp/band_filter_lanes.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"
#include "triggers/band_filter.hpp"
#include "triggers/level_detector.hpp"
#include "triggers/trigger.hpp"

namespace vh {
namespace {

using vh::trigtest::DetectorHost;

// Ordered comparisons with this value are false, so in the state machine it can neither reach a
// threshold nor fall to a release level.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ levelCurve ----

TEST(LevelCurve, MapsRmsAndPeakToTheLevelScale) {
    // The stored column is the level rounded to a whole number, the form in which a pass publishes
    // it; the state machine itself works on the unrounded level.
    struct Case {
        double rms, peak, level;
        int32_t stored;
    };
    // The scale is linear in decibels, from 0 at -60 dB to 100 at -6 dB. Amplitude 0.01 is -40 dB,
    // so (60 - 40) / 54 * 100 = 37.037. The row with unequal inputs fits a mix of 0.72 rms and
    // 0.28 peak: 0.036 + 0.056 = 0.092, which is -20.724 dB and gives 72.733.
    const Case cases[] = {
        {0.01, 0.01, 37.037037037, 37},
        {0.1, 0.1, 74.074074074, 74},
        {0.05, 0.2, 72.733, 73},
        {0.5, 0.5, 99.961852, 100},
        {1, 1, 100, 100},
        {0, 0, 0, 0},
        {0.001, 0.001, 0, 0},                   // -60 dB
        {0.5011872336, 0.5011872336, 100, 100}, // -6 dB
        {1e9, 1e9, 100, 100},
        {-1, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rms << " " << c.peak);
        const double level = levelCurve(c.rms, c.peak);
        EXPECT_NEAR(level, c.level, 1e-3);
        EXPECT_GE(level, 0);
        EXPECT_LE(level, 100);
        EXPECT_EQ(roundToInt32(level), c.stored);
    }
}

// Clamping to 0..100 must not turn a bad measurement into a valid level: a level of 0 would fire a
// trigger whose threshold is 0.
TEST(LevelCurve, NotANumberStaysNotANumber) {
    EXPECT_TRUE(std::isnan(levelCurve(kNaN, 0.5)));
    EXPECT_TRUE(std::isnan(levelCurve(0.5, kNaN)));
}

// ------------------------------------------------------- retriggerFrames ----

TEST(RetriggerFrames, RoundsAndKeepsAtLeastOneFrame) {
    struct Case {
        int64_t ms, rate, frames;
    };
    // The count is ms * rate / 1000, so 180 ms at 48000 gives 8640. The minimum of 1 covers zero
    // and negative times as well as a zero rate. In the last two rows the product does not fit in
    // 64 bits, so the result has to stop at the maximum instead of wrapping to a small or negative
    // interval.
    const Case cases[] = {
        {180, 48000, 8640},
        {180, 44100, 7938},
        {0, 48000, 1},
        {-50, 48000, 1},
        {INT64_MIN, 48000, 1},
        {1, 500, 1}, // 0.5 rounds away from zero
        {3, 500, 2}, // 1.5 rounds away from zero
        {7, 100, 1}, // 0.7
        {180, 0, 1},
        {INT64_MAX, 48000, INT64_MAX}, // saturates: never retriggers
        {INT64_MAX, INT64_MAX, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.rate);
        EXPECT_EQ(retriggerFrames(c.ms, c.rate), c.frames);
    }
}

// --------------------------------------------------------- state machine ----

struct State {
    bool on;
    // Already includes the buffer being judged: advanceTrigger compares it with the interval and
    // sets it to 0 on a firing, but adds nothing, which is why rows that do not fire expect it
    // unchanged.
    int64_t sinceFire;
    // The lowest level since the last firing, from which a retrigger's rise is measured. It starts
    // at the firing level and moves down only while the trigger is on.
    double valley;
};

struct RowCase {
    const char* name;
    State before;
    double threshold;
    double level;
    int64_t retrig;
    State after;
    int32_t edge;
};

// Sets up one state per row, takes a single step and compares the edge and the whole resulting
// state. The comparisons are exact because the valley is either kept or set to the level itself,
// with no arithmetic on it.
TEST(TriggerStateMachine, EveryRowOfTheTable) {
    const int64_t F = 8640;
    // The release level is the threshold less 6, but not below 0: 35 releases at 29, while 6 and 3
    // both release at 0. A retrigger needs three things at once: the interval elapsed, the level
    // at or above the threshold, and a rise of 8 or more over the valley, so valley 40 needs 48. A
    // release keeps the frame count, so the interval still runs from the last firing and not from
    // the release.
    const RowCase cases[] = {
        // off
        {"onset at threshold after interval", {false, F, 100}, 35, 35, F, {true, 0, 35}, 1},
        {"onset above threshold", {false, F + 1, 100}, 35, 80, F, {true, 0, 80}, 1},
        {"threshold 0 fires on silence", {false, F, 100}, 0, 0, F, {true, 0, 0}, 1},
        {"below threshold stays off", {false, F, 100}, 35, 34.999, F, {false, F, 100}, 0},
        {"valley not tracked while off", {false, F, 70}, 35, 20, F, {false, F, 70}, 0},
        {"interval not over yet", {false, F - 1, 100}, 35, 90, F, {false, F - 1, 100}, 0},
        // on: release
        {"release at release level", {true, 64, 50}, 35, 29, F, {false, 64, 29}, -1},
        {"release below release level", {true, 0, 50}, 35, 10, F, {false, 0, 10}, -1},
        {"just above release level", {true, 64, 50}, 35, 29.001, F, {true, 64, 29.001}, 0},
        {"threshold 6 releases only at 0", {true, 64, 50}, 6, 0, F, {false, 64, 0}, -1},
        {"threshold 6 holds at 0.5", {true, 64, 50}, 6, 0.5, F, {true, 64, 0.5}, 0},
        {"threshold 3 releases only at 0", {true, 64, 50}, 3, 0.2, F, {true, 64, 0.2}, 0},
        // on: retrigger
        {"retrigger at rise of exactly 8", {true, F, 40}, 35, 48, F, {true, 0, 48}, 2},
        {"retrigger with threshold equal", {true, F, 27}, 35, 35, F, {true, 0, 35}, 2},
        {"rise just under 8", {true, F, 40}, 35, 47.999, F, {true, F, 40}, 0},
        {"rise of 8 before the interval", {true, F - 1, 40}, 35, 90, F, {true, F - 1, 40}, 0},
        {"rise of 8 under the threshold", {true, F, 10}, 50, 49, F, {true, F, 10}, 0},
        // on: valley
        {"valley follows a lower level", {true, F, 60}, 35, 45, F, {true, F, 45}, 0},
        {"valley kept on a higher level", {true, 64, 45}, 35, 50, F, {true, 64, 45}, 0},
        // values that are not numbers compare false
        {"not-a-number level while off", {false, F, 100}, 35, kNaN, F, {false, F, 100}, 0},
        {"not-a-number level while on", {true, F, 40}, 35, kNaN, F, {true, F, 40}, 0},
        {"not-a-number threshold never fires", {false, F, 100}, kNaN, 100, F, {false, F, 100}, 0},
        {"huge interval never elapses",
         {false, INT64_MAX - 1, 100},
         35,
         100,
         INT64_MAX,
         {false, INT64_MAX - 1, 100},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trigger t;
        t.Threshold = c.threshold;
        t.On = c.before.on;
        t.FramesSinceFire = c.before.sinceFire;
        t.Valley = c.before.valley;
        EXPECT_EQ(advanceTrigger(t, c.level, c.retrig), c.edge);
        EXPECT_EQ(t.On, c.after.on);
        EXPECT_EQ(t.FramesSinceFire, c.after.sinceFire);
        EXPECT_EQ(t.Valley, c.after.valley);
    }
}

// --------------------------------------------------------- detector pass ----

// A near full scale 1 kHz square wave: through the default band it stays
// above -6 dB, so its level is clamped to exactly 100.
void fillLoud(std::vector<int32_t>& buf) {
    // At 48000 frames a second, 24 frames are half a period. The amplitude is about 0.93 of the
    // 32-bit range, and the buffer starts on the negative half.
    for (size_t j = 0; j < buf.size(); ++j) buf[j] = (j / 24) % 2 ? 2000000000 : -2000000000;
}

// Four opened inputs, two driver channels skipped before them and 64 frames per buffer. Driver
// inputs count from 1, so input n lands on entry n - 1 - 2 and input 3 reads entry 0. Each test
// gets a new host, so no filter state or edge carries over from another test.
class DetectorPass : public ::testing::Test {
  protected:
    DetectorPass() : f(4, 2, 64) {}
    DetectorHost f;
};

// Threshold 101 is above the highest level, so the triggers measure without turning on. The last
// four inputs map to entries -2, -1, 4 and -3, all outside the opened ones, and must show level 0.
TEST_F(DetectorPass, MapsInputChannelsPastFirstChannel) {
    // Entries 0..3 (driver inputs 3..6) get rising amplitudes, so each
    // opened input has its own level.
    const double amp[4] = {0.002, 0.01, 0.05, 0.3};
    for (int c = 0; c < 4; ++c) f.sine(c, 0, amp[c], 1000);
    const int64_t inputs[8] = {3, 4, 5, 6, 1, 2, 7, 0};
    for (int64_t in : inputs) f.h.triggers.table().push_back(DetectorHost::makeTrigger(in, 101));
    // Stale values in all the slots show that the pass really writes the zeros expected below,
    // also for positions whose input is not open.
    for (int i = 0; i < kTriggerSlots; ++i) {
        TriggerBankTestView::setLevel(f.h.triggers, i, 99);
        TriggerBankTestView::setOn(f.h.triggers, i, 1);
    }
    f.pass(0);
    int32_t prev = -1;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(f.h.triggers.results().level(i), prev);
        prev = f.h.triggers.results().level(i);
        EXPECT_EQ(f.h.triggers.results().on(i), 0);
    }
    EXPECT_GT(f.h.triggers.results().level(0), 0);
    for (int i = 4; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.h.triggers.results().level(i), 0);
        EXPECT_EQ(f.h.triggers.results().on(i), 0);
    }
}

// An input that maps to no entry must skip the state machine altogether: with threshold 0, judging
// it at level 0 would already fire an onset.
TEST_F(DetectorPass, InputChannelArithmeticNeverOverflows) {
    struct Case {
        int64_t first, input;
    };
    // These pairs push input - 1 - first, or a step of it, past 64 bits. The fourth is the
    // sharpest: its true result is -2^64, which wraps to 0 and would read the loud entry 0.
    const Case cases[] = {
        {-5, INT64_MAX}, {2, INT64_MIN}, {INT64_MIN, 0}, {INT64_MAX, INT64_MIN}, {-1, INT64_MIN},
    };
    for (int c = 0; c < 4; ++c) f.sine(c, 0, 0.5, 1000); // loud wherever it might read
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " " << c.input);
        f.table().firstChannel = c.first;
        f.h.triggers.table().assign(1, DetectorHost::makeTrigger(c.input, 0));
        TriggerBankTestView::setLevel(f.h.triggers, 0, 55);
        f.pass(0);
        EXPECT_EQ(f.h.triggers.results().level(0), 0);
        EXPECT_EQ(f.h.triggers.results().on(0), 0);
        EXPECT_EQ(f.takeEdge(0), 0);
        EXPECT_FALSE(f.h.triggers.table()[0].On);
    }
}

// A disabled trigger publishes zeros but its table entry is frozen. The input is loud and the
// threshold low, so any filtering or judging would change the state planted here.
TEST_F(DetectorPass, DisabledTriggerShowsOffAndKeepsItsState) {
    f.sine(0, 0, 0.5, 1000);
    trigger t = DetectorHost::makeTrigger(3, 10);
    t.Enabled = false;
    t.On = true;
    t.FramesSinceFire = 123;
    t.Valley = 50;
    // A recognisable filter value: had the filter run over the sine, this would have moved and
    // hpPrevIn would no longer be 0.
    t.Filter.lpOut[0] = 0.125;
    f.h.triggers.table().push_back(t);
    TriggerBankTestView::setLevel(f.h.triggers, 0, 70);
    TriggerBankTestView::setOn(f.h.triggers, 0, 1);
    f.pass(0);
    EXPECT_EQ(f.h.triggers.results().level(0), 0);
    EXPECT_EQ(f.h.triggers.results().on(0), 0);
    EXPECT_EQ(f.takeEdge(0), 0);
    EXPECT_FALSE(f.h.reporter.wake.tryTake());
    const trigger& after = f.h.triggers.table()[0];
    EXPECT_TRUE(after.On);
    EXPECT_EQ(after.FramesSinceFire, 123);
    EXPECT_EQ(after.Valley, 50);
    EXPECT_EQ(after.Filter.lpOut[0], 0.125);
    EXPECT_EQ(after.Filter.hpPrevIn[0], 0);
}

// A half with no address is not treated as silence. The pass leaves level, on flag, queued edge
// and trigger state as they were, and does not even add the buffer's frames to the time since the
// last firing.
TEST_F(DetectorPass, BufferHalfWithoutAddressIsSkipped) {
    f.sine(0, 1, 0.5, 1000);
    f.table().buffers[0].Buffer0 = 0;
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(3, 0));
    TriggerBankTestView::setLevel(f.h.triggers, 0, 42);
    TriggerBankTestView::setOn(f.h.triggers, 0, 1);
    TriggerBankTestView::pushEdge(f.h.triggers, 0, Edge{2, 0});
    f.pass(0);
    EXPECT_EQ(f.h.triggers.results().level(0), 42);
    EXPECT_EQ(f.h.triggers.results().on(0), 1);
    EXPECT_EQ(f.h.triggers.results().peekEdge(0), 2);
    EXPECT_EQ(f.h.triggers.table()[0].FramesSinceFire, kNeverFired);
    EXPECT_FALSE(f.h.triggers.table()[0].On);
    EXPECT_FALSE(f.h.reporter.wake.tryTake());

    // The other half has an address and a loud signal.
    EXPECT_EQ(f.takeEdge(0), 2); // the edge already waiting goes out first
    f.pass(1);
    EXPECT_GT(f.h.triggers.results().level(0), 60);
    EXPECT_EQ(f.h.triggers.results().on(0), 1);
    EXPECT_EQ(f.takeEdge(0), 1);
    EXPECT_TRUE(f.h.reporter.wake.tryTake());
}

// Half 0 is silent and half 1 loud, so reading the wrong half would swap the two results.
// Threshold 101 keeps the trigger off and leaves just the level to compare.
TEST_F(DetectorPass, ReadsTheHalfNamedByTheIndex) {
    f.silence(0, 0);
    f.sine(0, 1, 0.5, 1000);
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(3, 101));
    f.pass(0);
    EXPECT_EQ(f.h.triggers.results().level(0), 0);
    f.pass(1);
    EXPECT_GT(f.h.triggers.results().level(0), 60);
}

TEST(DetectorPassFrames, ZeroOrNegativeBufferReadsNothing) {
    struct Case {
        int64_t frames;
        int32_t edge;         // threshold 0: level 0 fires unless the count went negative
        int64_t sinceFire[2]; // after each of two more passes
    };
    // A new trigger has waited 2^60 frames. Adding 0 or -64 leaves that far above the interval, so
    // level 0 fires at threshold 0 and the count restarts, going to -64 and -128 in the second
    // row. Adding INT64_MIN makes it negative before the first decision, so nothing fires, and the
    // next addition stops at INT64_MIN.
    const Case cases[] = {
        {0, 1, {0, 0}},
        {-64, 1, {-64, -128}},
        {INT64_MIN, 0, {INT64_MIN, INT64_MIN}}, // saturates instead of wrapping
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        DetectorHost f(1, 0, c.frames);
        f.sine(0, 0, 0.9, 1000); // would be loud if read
        f.h.triggers.table().push_back(DetectorHost::makeTrigger(1, 0));
        TriggerBankTestView::setLevel(f.h.triggers, 0, 50);
        f.pass(0);
        EXPECT_EQ(f.h.triggers.results().level(0), 0);
        EXPECT_EQ(f.takeEdge(0), c.edge);
        for (int s = 0; s < 2; ++s) EXPECT_EQ(f.h.triggers.table()[0].Filter.hpPrevIn[s], 0);
        for (int64_t want : c.sinceFire) {
            f.pass(0);
            EXPECT_EQ(f.h.triggers.table()[0].FramesSinceFire, want);
            // A release may come out here, since level 0 is also the release level for threshold
            // 0. A second onset may not, because the count has not reached the interval again.
            EXPECT_NE(f.takeEdge(0), EdgeOnset);
        }
    }
}

// Filter state belongs to the trigger and not to the input, so two bands on one channel cannot
// disturb each other. Driver input 4 is entry 1 here.
TEST_F(DetectorPass, TwoTriggersOnOneInputFilterIndependently) {
    // A 200 Hz tone: loud through a 20..400 Hz band, faint through 5..20 kHz.
    f.sine(1, 0, 0.3, 200);
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(4, 50, 180, 20, 400));
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(4, 50, 180, 5000, 20000));
    f.pass(0);
    EXPECT_GT(f.h.triggers.results().level(0), 50);
    EXPECT_LT(f.h.triggers.results().level(1), 50);
    EXPECT_EQ(f.takeEdge(0), 1);
    EXPECT_EQ(f.takeEdge(1), 0);
    EXPECT_TRUE(f.h.triggers.table()[0].On);
    EXPECT_FALSE(f.h.triggers.table()[1].On);
    EXPECT_NE(f.h.triggers.table()[0].Filter.lpOut[1], f.h.triggers.table()[1].Filter.lpOut[1]);

    // Same settings twice: identical state, each fires on its own slot.
    f.h.triggers.table().assign(2, DetectorHost::makeTrigger(4, 50));
    f.pass(0);
    EXPECT_EQ(f.takeEdge(0), 1);
    EXPECT_EQ(f.takeEdge(1), 1);
    EXPECT_EQ(f.h.triggers.table()[0].Filter.lpOut[1], f.h.triggers.table()[1].Filter.lpOut[1]);
}

TEST_F(DetectorPass, OnsetThenReleaseBothWaitInOrder) {
    f.sine(0, 0, 0.5, 1000);
    f.silence(0, 1);
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(3, 35));
    f.pass(0);
    EXPECT_EQ(f.h.triggers.results().peekEdge(0), 1);
    EXPECT_TRUE(f.h.reporter.wake.tryTake());
    // Silence rings down through the filter; keep going until released.
    int buffers = 0;
    // The high-pass and low-pass stages still hold energy from the sine, so the level falls over
    // several buffers. The bound turns a missing release into a failed check instead of an endless
    // loop.
    while (f.h.triggers.table()[0].On && buffers < 100) {
        f.pass(1);
        ++buffers;
    }
    EXPECT_LT(buffers, 100);
    // The report thread never ran: the onset still waits, before the release.
    EXPECT_EQ(f.takeEdge(0), 1);
    // The on flag shows just the latest state, while the queue keeps both edges, so a reader that
    // comes late still learns of the hit. The first wake was taken above, which makes the wake
    // checked below the release's own.
    EXPECT_EQ(f.takeEdge(0), -1);
    EXPECT_EQ(f.h.triggers.results().on(0), 0);
    EXPECT_TRUE(f.h.reporter.wake.tryTake());
    f.pass(1);
    EXPECT_EQ(f.takeEdge(0), 0);
    EXPECT_FALSE(f.h.reporter.wake.tryTake());
}

// After a hit, digital silence rings the filters down to exactly zero: the
// state never lingers at subnormal values, where every pass would cost far
// more than on a real signal.
TEST_F(DetectorPass, FilterStateReachesZeroInSilenceAfterAHit) {
    f.sine(0, 0, 0.9, 1000);
    f.silence(0, 1);
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(3, 35));
    f.pass(0);
    // 5000 buffers of 64 frames are 320000 frames, about 6.7 seconds. A decaying filter only
    // multiplies its state by a factor below one, so reaching exactly zero depends on tiny values
    // being flushed.
    for (int n = 0; n < 5000; ++n) f.pass(1); // under 7 s of silence
    const bandFilter& bf = f.h.triggers.table()[0].Filter;
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(bf.hpPrevIn[s], 0.0) << s;
        EXPECT_EQ(bf.hpPrevOut[s], 0.0) << s;
        EXPECT_EQ(bf.lpOut[s], 0.0) << s;
    }
    EXPECT_EQ(f.h.triggers.results().level(0), 0);
}

TEST_F(DetectorPass, FullScaleReachesThreshold100AndSilenceReleasesThreshold6) {
    // Threshold 100: only a clamped level of exactly 100 fires.
    std::vector<int32_t> loud(64);
    fillLoud(loud);
    f.table().buffers[0].Buffer0 = reinterpret_cast<uintptr_t>(loud.data());
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(3, 100));
    f.pass(0);
    EXPECT_EQ(f.h.triggers.results().level(0), 100);
    EXPECT_EQ(f.takeEdge(0), 1);

    // Threshold 6: the release level is 0, so only true silence releases.
    f.h.triggers.table().assign(1, DetectorHost::makeTrigger(3, 6));
    f.pass(0);
    EXPECT_EQ(f.takeEdge(0), 1);
    f.table().buffers[0].Buffer0 =
        reinterpret_cast<uintptr_t>(f.table().buffers[1].Buffer0); // silent entry
    int buffers = 0;
    // Level 0 begins at -60 dB, so the release comes when the ringing filter output has dropped
    // that far, not when its state is zero.
    while (f.h.triggers.table()[0].On && buffers < 2000) {
        f.pass(0);
        ++buffers;
    }
    // A release records its level in the valley, which makes the unrounded level visible here; the
    // published one would also show 0 for 0.4.
    EXPECT_EQ(f.h.triggers.table()[0].Valley, 0); // released at level exactly 0
    EXPECT_EQ(f.takeEdge(0), -1);
}

TEST_F(DetectorPass, RetriggerWaitsFor135BuffersAt48k) {
    // Loud at buffer 0 (onset), medium after it; loud again at 134 is too
    // early (8576 frames), at 135 it retriggers (8640 frames).
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(3, 35, 180));
    int64_t frame = 0;
    // Plays one buffer and returns its edge, or 0. Passing the running frame keeps the sine in
    // phase across buffers, so no jump at a boundary adds level of its own.
    auto run = [&](double amp) {
        f.sine(0, 0, amp, 1000, frame);
        frame += 64;
        f.pass(0);
        return f.takeEdge(0);
    };
    EXPECT_EQ(run(0.5), 1);
    // The quiet tone has to stay above the release level, or the next loud buffer would count as
    // an onset rather than a retrigger. It also pulls the valley down, which gives the later rise
    // its 8 points.
    for (int b = 1; b < 134; ++b) ASSERT_EQ(run(0.02), 0) << b;
    EXPECT_GT(f.h.triggers.results().level(0), 35);
    // The early hit is held back but does not raise the valley, so the same loudness in the next
    // buffer still counts as a rise. Frames are added before the decision: 134 * 64 = 8576 is
    // short of 8640, and one more buffer reaches it exactly.
    EXPECT_EQ(run(0.5), 0);
    EXPECT_EQ(f.h.triggers.table()[0].FramesSinceFire, 134 * 64);
    EXPECT_EQ(run(0.5), 2);
    EXPECT_EQ(f.h.triggers.table()[0].FramesSinceFire, 0);
    EXPECT_EQ(f.h.triggers.results().on(0), 1);
}

// A zero interval becomes one frame, which any 64-frame buffer satisfies. What separates the
// firings is the rise from the valley, so the quiet buffers in between are needed.
TEST_F(DetectorPass, ZeroRetriggerFiresInConsecutiveBuffers) {
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(3, 35, 0));
    int64_t frame = 0;
    const double amps[] = {0.5, 0.02, 0.5, 0.02, 0.5};
    const int32_t want[] = {1, 0, 2, 0, 2};
    for (int b = 0; b < 5; ++b) {
        f.sine(0, 0, amps[b], 1000, frame);
        frame += 64;
        f.pass(0);
        EXPECT_EQ(f.takeEdge(0), want[b]) << b;
    }
}

TEST_F(DetectorPass, HugeRetriggerIntervals) {
    // An interval of exactly 2^60 frames lets the first onset through (a
    // new trigger has waited 2^60 frames) but no later firing; a larger
    // one, up to the saturated maximum, holds back even the first.
    f.h.session.driverless(1000); // one frame per millisecond
    struct Case {
        int64_t ms;
        int32_t first;
    };
    for (const Case c :
         {Case{int64_t{1} << 60, 1}, Case{(int64_t{1} << 60) + 4096, 0}, Case{INT64_MAX, 0}}) {
        SCOPED_TRACE(c.ms);
        f.h.triggers.table().assign(1, DetectorHost::makeTrigger(3, 35, c.ms));
        f.sine(0, 0, 0.5, 1000);
        f.pass(0);
        EXPECT_EQ(f.takeEdge(0), c.first);
        for (int b = 0; b < 6; ++b) {
            f.sine(0, 0, b % 2 ? 0.5 : 0.02, 1000, 64 * (b + 1));
            f.pass(0);
            const int32_t edge = f.takeEdge(0);
            // Quiet buffers may let the trigger release, so that edge is accepted. An onset or
            // retrigger would mean the interval was not respected.
            EXPECT_TRUE(edge == 0 || edge == EdgeRelease) << edge;
        }
    }
}

TEST_F(DetectorPass, PositionsPastTheTableKeepTheirSlots) {
    f.sine(0, 0, 0.5, 1000);
    for (int i = 0; i < 9; ++i) f.h.triggers.table().push_back(DetectorHost::makeTrigger(3, 35));
    // Shrinking the table leaves position 5 without a trigger. The pass must not clear that slot,
    // and must not lose an edge the reader has yet to take.
    f.h.triggers.table().resize(2);
    TriggerBankTestView::setLevel(f.h.triggers, 5, 77);
    TriggerBankTestView::setOn(f.h.triggers, 5, 1);
    TriggerBankTestView::pushEdge(f.h.triggers, 5, Edge{-1, 0});
    f.pass(0);
    EXPECT_EQ(f.h.triggers.results().level(5), 77);
    EXPECT_EQ(f.h.triggers.results().on(5), 1);
    EXPECT_EQ(f.h.triggers.results().peekEdge(5), -1);
    EXPECT_EQ(f.takeEdge(5), -1); // waiting edges go out first, in order

    // A table longer than the slots is cut at eight positions.
    f.h.triggers.table().assign(9, DetectorHost::makeTrigger(3, 35));
    f.pass(0);
    // Positions 0 and 1 also fired in the earlier pass, so two onsets wait there and this reads
    // the older one. The ninth trigger has no slot and its state must stay untouched.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f.takeEdge(i), 1);
    EXPECT_FALSE(f.h.triggers.table()[8].On);
}

// The filters feed their last output back in, so one bad value left in the state would spoil the
// buffers that follow. The bad buffer counts as level 0 and the next one must measure and fire
// normally.
TEST(DetectorPassSamples, NonFiniteSampleCostsOneBufferOnly) {
    DetectorHost f(1, 0, 64);
    std::vector<float> buf(64, 0.0f);
    f.table().sampleTypes[0] = Float32LSB;
    f.table().buffers[0].Buffer0 = reinterpret_cast<uintptr_t>(buf.data());
    f.h.triggers.table().push_back(DetectorHost::makeTrigger(1, 35));
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        f.h.triggers.table().assign(1, DetectorHost::makeTrigger(1, 35));
        std::fill(buf.begin(), buf.end(), 0.5f);
        buf[10] = bad;
        f.pass(0);
        EXPECT_EQ(f.h.triggers.results().level(0), 0);
        EXPECT_EQ(f.takeEdge(0), 0);
        // Flipping sign at each sample avoids a constant input, which the high-pass would remove
        // and leave too quiet to judge recovery by.
        for (size_t j = 0; j < buf.size(); ++j) buf[j] = (j % 2) ? 0.5f : -0.5f;
        f.pass(0);
        EXPECT_GT(f.h.triggers.results().level(0), 60);
        EXPECT_EQ(f.takeEdge(0), 1);
    }
}

// The detector reads whole chunks at a time; the figures must be those of
// the sample-by-sample definition, for every format and across chunk ends.
struct Reference {
    // A copy of the trigger's filter after its set-up, so it has the same coefficients and a zero
    // history. It keeps its own history between calls, so step must run once for each pass over
    // the same samples.
    bandFilter f;
    double step(const void* p, int64_t frames, int32_t code) {
        double peak = 0, sum = 0;
        for (int64_t j = 0; j < frames; ++j) {
            double x = readSample(p, j, code);
            for (int s = 0; s < 2; ++s) {
                // Two identical stages run in series, each a high-pass followed by a low-pass.
                // From a zero state an input of 1 gives h = hpAlpha and y = hpAlpha * lpAlpha.
                // Keep the order of the operations: the test compares doubles exactly, and
                // regrouping them would change the last bits.
                double h = (f.hpPrevOut[s] + x - f.hpPrevIn[s]) * f.hpAlpha;
                f.hpPrevIn[s] = x;
                f.hpPrevOut[s] = h;
                double y = f.lpOut[s] + (h - f.lpOut[s]) * f.lpAlpha;
                f.lpOut[s] = y;
                // The output of the first stage is the input of the second; after the second it is
                // the sample that gets measured.
                x = y;
            }
            if (std::fabs(x) > peak) peak = std::fabs(x);
            sum = sum + x * x;
        }
        // Needs a positive frame count, as the mean divides by it.
        return levelCurve(std::sqrt(sum / static_cast<double>(frames)), peak);
    }
};

TEST(DetectorPassSamples, MatchesTheSampleBySampleDefinitionInEveryFormat) {
    const int32_t codes[] = {0, 1, 2, 16, 17, 18, 19, 20, 24, 25, 26, 27, 3, -1};
    const int64_t frames = 300; // more than one chunk, not a multiple of it
    std::mt19937 rng(7);
    for (int32_t code : codes) {
        SCOPED_TRACE(code);
        // Two halves of 300 frames with 8 bytes each, the widest sample read here. Narrower
        // formats use just the start of their half.
        std::vector<uint8_t> bytes(frames * 8 * 2);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        // Random bytes read as floating point could be infinite, not a number or enormous, and
        // would take the detector off the plain path that the reference describes.
        if (code == 19 || code == 20) { // keep float samples in range
            std::uniform_real_distribution<double> d(-0.3, 0.3);
            const size_t width = code == 19 ? 4 : 8;
            for (size_t j = 0; j < bytes.size() / width; ++j) {
                if (code == 19) {
                    float v = static_cast<float>(d(rng));
                    std::memcpy(&bytes[j * 4], &v, 4);
                } else {
                    double v = d(rng);
                    std::memcpy(&bytes[j * 8], &v, 8);
                }
            }
        }
        DetectorHost f(1, 0, frames);
        f.table().sampleTypes[0] = code;
        trigger t = DetectorHost::makeTrigger(1, 101, 180, 60, 4000);
        f.h.triggers.table().push_back(t);
        Reference ref{t.Filter};
        // Both rounds pass half 0 and move its address instead. The second starts from the filter
        // state the first left, so it also checks that the state carries over between buffers.
        for (int half = 0; half < 2; ++half) {
            SCOPED_TRACE(half);
            // Each half starts at its own byte offset; the element size
            // times frames fits in frames * 8.
            const uint8_t* p = bytes.data() + half * frames * 8;
            f.table().buffers[0].Buffer0 = reinterpret_cast<uintptr_t>(p);
            f.pass(0);
            const double want = ref.step(p, frames, code);
            EXPECT_EQ(f.h.triggers.results().level(0), roundToInt32(want));
            const bandFilter& got = f.h.triggers.table()[0].Filter;
            for (int s = 0; s < 2; ++s) {
                EXPECT_EQ(got.hpPrevIn[s], ref.f.hpPrevIn[s]);
                EXPECT_EQ(got.hpPrevOut[s], ref.f.hpPrevOut[s]);
                EXPECT_EQ(got.lpOut[s], ref.f.lpOut[s]);
            }
        }
    }
}

// The detector pass filters triggers side by side, two to an SSE2 vector or
// four to an AVX2 vector where the processor has it (both paths are run):
// each trigger gets the very filter state, measure and drum-mode outcome it
// gets alone, through samples that are not finite, through silence that
// flushes the state, for any number of triggers up to eight, in buffers of
// one frame, of a few frames short of four, and longer than a chunk.
TEST(FilterBlocks, SideBySideEachGetsWhatItGetsAlone) {
    // Comparing bit patterns lets equal not-a-number results match and tells -0 from +0, neither
    // of which == does.
    const auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 0.3);
    for (const bool fourLanes : {true, false}) {
        dsp::setFourLaneFiltering(fourLanes);
        for (const int count : {8, 7, 5, 4, 3, 2}) {
            for (const int64_t frames : {int64_t{1}, int64_t{7}, int64_t{64}, int64_t{300}}) {
                SCOPED_TRACE(::testing::Message() << "four lanes " << fourLanes << ", " << count
                                                  << " triggers, " << frames << " frames");
                std::vector<trigger> together(static_cast<size_t>(count));
                for (size_t i = 0; i < together.size(); ++i) {
                    trigger& t = together[i];
                    t.Mode = i % 3 == 1 ? TriggerMode::Drum : TriggerMode::Level;
                    // Different bands give the triggers different coefficients, so results that
                    // ended up in a neighbour's lane would show.
                    t.LowHz = 20.0 + 50.0 * static_cast<double>(i);
                    t.HighHz = 8000.0 + 1500.0 * static_cast<double>(i);
                    t.setupForRate(48000);
                }
                // Copied before any filtering, so both sets start from the same state; from here
                // on they must be fed the same buffers in the same order.
                std::vector<trigger> alone = together;
                std::vector<std::vector<double>> in(
                    together.size(), std::vector<double>(static_cast<size_t>(frames)));
                // A job points into the trigger and the sample vector, so neither may be moved or
                // resized until filterBlocks returns. A null drum pointer marks a trigger without
                // drum detection, and the empty last member receives the measure.
                const auto job = [](trigger& t, const std::vector<double>& samples) {
                    return FilterJob{&t.Filter,
                                     samples.data(),
                                     t.Mode == TriggerMode::Drum ? &t.DrumState : nullptr,
                                     {}};
                };
                for (int b = 0; b < 60; ++b) {
                    SCOPED_TRACE(b);
                    for (auto& samples : in)
                        for (double& x : samples) x = b >= 30 ? 0.0 : noise(rng);
                    // The bad values hit the first trigger, the second and the last, at either end
                    // of a buffer. With two triggers the last two cases share one. The neighbours
                    // in the same vector must come through unaffected.
                    if (b == 10) in[0][0] = std::numeric_limits<double>::quiet_NaN();
                    if (b == 20) in[1].back() = std::numeric_limits<double>::infinity();
                    if (b == 25) in.back()[0] = -std::numeric_limits<double>::infinity();
                    std::vector<FilterJob> jobs;
                    for (size_t i = 0; i < together.size(); ++i)
                        jobs.push_back(job(together[i], in[i]));
                    filterBlocks(jobs.data(), count, frames);
                    for (size_t i = 0; i < together.size(); ++i) {
                        FilterJob one = job(alone[i], in[i]);
                        filterBlocks(&one, 1, frames);
                        ASSERT_EQ(bits(jobs[i].measure.peak), bits(one.measure.peak)) << i;
                        ASSERT_EQ(bits(jobs[i].measure.sum), bits(one.measure.sum)) << i;
                        const bandFilter &a = together[i].Filter, &c = alone[i].Filter;
                        for (int s = 0; s < 2; ++s) {
                            ASSERT_EQ(bits(a.hpPrevIn[s]), bits(c.hpPrevIn[s])) << i;
                            ASSERT_EQ(bits(a.hpPrevOut[s]), bits(c.hpPrevOut[s])) << i;
                            ASSERT_EQ(bits(a.lpOut[s]), bits(c.lpOut[s])) << i;
                        }
                        // Only drum triggers had their drum state fed. endBuffer closes the
                        // buffer, so it is called once on each copy to keep the two in step for
                        // the next round.
                        if (together[i].Mode != TriggerMode::Drum) continue;
                        const drumDetector::Outcome x = together[i].DrumState.endBuffer();
                        const drumDetector::Outcome y = alone[i].DrumState.endBuffer();
                        ASSERT_EQ(x.edge, y.edge);
                        ASSERT_EQ(x.level, y.level);
                        ASSERT_EQ(x.on, y.on);
                        ASSERT_EQ(x.back, y.back);
                        ASSERT_EQ(bits(x.peak), bits(y.peak));
                        ASSERT_EQ(bits(x.rise), bits(y.rise));
                    }
                }
            }
        }
    }
    // The switch lies outside the test's own objects, so it is set back on here for the tests that
    // run later in the same process.
    dsp::setFourLaneFiltering(true);
}

} // namespace
} // namespace vh
