/*
 * Pins down how a semicolon-separated text spec becomes a table of triggers, and how the corner
 * frequencies of a trigger become filter coefficients. The first tests call the filter's setup
 * directly against fixed numbers; the later ones go through a host's setTriggers and read the
 * resulting table back. Each setTriggers call replaces the whole table and computes coefficients
 * from the host's current rate, so a rate change has to come before the spec that should use it.
 * Detector results live outside the table and survive its replacement.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "triggers/trigger.hpp"

namespace vh {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- setup ----

struct SetupCase {
    // Inputs come first, then the expected coefficients: low drives hpAlpha and high drives
    // lpAlpha.
    int64_t rate;
    double low, high;
    double hpAlpha, lpAlpha;
};

TEST(BandFilterSetup, CoefficientsForRatesAndCorners) {
    // The expected values agree with hpAlpha = rate / (rate + 2π·low) and lpAlpha = 2π·high /
    // (2π·high + rate). For 48000, 20 and 20000 that is 48000 / 48125.66 = 0.99739 and 125663.7 /
    // 173663.7 = 0.72360.
    const SetupCase cases[] = {
        {48000, 20, 20000, 0.9973888421, 0.7236037335},
        {48000, 60, 4000, 0.9922072227, 0.3436592258},
        {44100, 20, 20000, 0.9971585795, 0.7402271604},
        {0, 20, 20000, 0.0078949214, 0.9999920423}, // rate below 1 is taken as 1
        {-48000, 20, 20000, 0.0078949214, 0.9999920423},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.low << " " << c.high);
        bandFilter f;
        f.setup(c.rate, c.low, c.high);
        // The table holds ten decimals, so the tolerance is half a unit in the last one.
        EXPECT_NEAR(f.hpAlpha, c.hpAlpha, 5e-11);
        EXPECT_NEAR(f.lpAlpha, c.lpAlpha, 5e-11);
    }
}

TEST(BandFilterSetup, ClearsStateAndKeepsCoefficientsFinite) {
    bandFilter f;
    // Nonzero history is planted first, so the zeros checked below can only come from setup.
    for (int s = 0; s < 2; ++s) f.hpPrevIn[s] = f.hpPrevOut[s] = f.lpOut[s] = 0.5;
    f.setup(48000, kNaN, kNaN); // a corner that is not a number counts as 1 Hz
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(f.hpPrevIn[s], 0);
        EXPECT_EQ(f.hpPrevOut[s], 0);
        EXPECT_EQ(f.lpOut[s], 0);
    }
    EXPECT_TRUE(std::isfinite(f.hpAlpha));
    EXPECT_TRUE(std::isfinite(f.lpAlpha));
    // Corners of exactly 1 Hz give the reference. Equal inputs must give identical bits, hence the
    // exact comparison.
    bandFilter one;
    one.setup(48000, 1, 1);
    EXPECT_EQ(f.hpAlpha, one.hpAlpha);
    EXPECT_EQ(f.lpAlpha, one.lpAlpha);
}

// ---------------------------------------------------------- setTriggers ----

struct Expect {
    // Members follow the order of the seven comma-separated fields in a spec entry, so a row can
    // be read side by side with its text.
    int64_t number, input;
    double low, high, threshold;
    int64_t retrig;
    bool enabled;
};

// The entry produced when no field is usable. Number and input channel both fall back to the
// 1-based position among accepted entries; the rest are fixed defaults.
constexpr Expect Def(int64_t pos) {
    return {pos, pos, 20, 20000, 35, 180, true};
}

struct SpecCase {
    const char* name;
    std::string spec;
    std::vector<Expect> want;
};

// NaN never equals itself, so a plain comparison would fail the rows where NaN is the expected
// result.
bool sameDouble(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Numbers run from 1 to 10, which lets a test tell which entries were kept. The trailing semicolon
// adds no entry.
std::string tenEntries() {
    std::string s;
    for (int i = 1; i <= 10; ++i) s += std::to_string(i) + ",1,20,20000,35,180,1;";
    return s;
}

TEST(SetTriggers, ParsesSpecsWithDefaultsLimitsAndSkips) {
    // Six commas make seven empty fields, so most rows fill in just the field under test. Low is
    // limited to 20..19999 first, then high to low + 1..20000: "5000,3000" keeps 5000 and raises
    // high to 5001, while "30000,30000" ends as 19999 and 20000. NaN fails every ordering
    // comparison and so comes through unchanged. Only a readable 0 disables a trigger.
    const SpecCase cases[] = {
        {"empty spec", "", {}},
        {"only separators", ";;;", {}},
        {"full entry", "4,3,60,4000,50,90,1", {{4, 3, 60, 4000, 50, 90, true}}},
        {"empty entry between",
         "7,1,20,20000,35,180,1;;8,2,20,20000,35,180,1",
         {{7, 1, 20, 20000, 35, 180, true}, {8, 2, 20, 20000, 35, 180, true}}},
        {"unreadable fields take defaults", "a,b,c,d,e,f,g", {Def(1)}},
        {"empty fields take defaults", ",,,,,,", {Def(1)}},
        {"position default counts accepted entries",
         "5,5,,,,,;,,,,,,",
         {{5, 5, 20, 20000, 35, 180, true}, Def(2)}},
        {"six fields skipped without using a position", "9,9,20,20000,35,180;,,,,,,", {Def(1)}},
        {"trailing separator", "2,2,20,20000,35,180,1;", {{2, 2, 20, 20000, 35, 180, true}}},
        {"fields after the seventh ignored",
         "1,2,30,300,40,100,1,junk,more",
         {{1, 2, 30, 300, 40, 100, true}}},
        {"low below limit", ",,10,,,,", {{1, 1, 20, 20000, 35, 180, true}}},
        {"low above limit", ",,30000,,,,", {{1, 1, 19999, 20000, 35, 180, true}}},
        {"high below limit", ",,,15,,,", {{1, 1, 20, 21, 35, 180, true}}},
        {"high above limit", ",,,25000,,,", {{1, 1, 20, 20000, 35, 180, true}}},
        {"high not above low", ",,5000,3000,,,", {{1, 1, 5000, 5001, 35, 180, true}}},
        {"high equal to low", ",,300,300,,,", {{1, 1, 300, 301, 35, 180, true}}},
        {"both above limits", ",,30000,30000,,,", {{1, 1, 19999, 20000, 35, 180, true}}},
        {"infinite corners clamp", ",,-inf,inf,,,", {{1, 1, 20, 20000, 35, 180, true}}},
        {"threshold below 0", ",,,,-5,,", {{1, 1, 20, 20000, 0, 180, true}}},
        {"threshold above 100", ",,,,250,,", {{1, 1, 20, 20000, 100, 180, true}}},
        {"threshold unreadable", ",,,,loud,,", {Def(1)}},
        {"enabled 0", ",,,,,,0", {{1, 1, 20, 20000, 35, 180, false}}},
        {"enabled 2", ",,,,,,2", {Def(1)}},
        {"enabled -1", ",,,,,,-1", {Def(1)}},
        {"enabled unreadable", ",,,,,,no", {Def(1)}},
        {"retrigger 0 kept", ",,,,,0,", {{1, 1, 20, 20000, 35, 0, true}}},
        {"negative retrigger kept", ",,,,,-40,", {{1, 1, 20, 20000, 35, -40, true}}},
        {"huge values",
         "9223372036854775807,-9223372036854775808,,,,9223372036854775807,",
         {{INT64_MAX, INT64_MIN, 20, 20000, 35, INT64_MAX, true}}},
        {"white space around numbers",
         " 3 ,\t2\t, 100 , 900 , 40 , 10 , 1 ",
         {{3, 2, 100, 900, 40, 10, true}}},
        {"percent escapes are not decoded", "%33,%32,,,%34%30,,", {Def(1)}},
        {"not-a-number passes the limits",
         ",,nan,nan,nan,,",
         {{1, 1, kNaN, kNaN, kNaN, 180, true}}},
        {"not-a-number high stays", ",,100,nan,,,", {{1, 1, 100, kNaN, 35, 180, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case keeps entries from an earlier spec out of the comparison.
        host h;
        h.setTriggers(c.spec);
        // A wrong count ends the whole test here, because the loop below would otherwise index
        // past the end of the table.
        ASSERT_EQ(h.triggers.table().size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(i);
            const trigger& t = h.triggers.table()[i];
            const Expect& e = c.want[i];
            EXPECT_EQ(t.Number, e.number);
            EXPECT_EQ(t.InputChannel, e.input);
            EXPECT_PRED2(sameDouble, t.LowHz, e.low);
            EXPECT_PRED2(sameDouble, t.HighHz, e.high);
            EXPECT_PRED2(sameDouble, t.Threshold, e.threshold);
            EXPECT_EQ(t.RetrigMs, e.retrig);
            EXPECT_EQ(t.Enabled, e.enabled);
        }
    }
}

TEST(SetTriggers, KeepsTheFirstEightEntries) {
    host h;
    h.setTriggers(tenEntries());
    ASSERT_EQ(h.triggers.table().size(), 8u);
    // Entries nine and ten are dropped, and the survivors keep their spec order.
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(h.triggers.table()[i].Number, static_cast<int64_t>(i) + 1);
}

TEST(SetTriggers, NewTableStartsFreshAndLeavesSlotsAlone) {
    host h;
    h.setTriggers("1,1,20,20000,35,180,1;2,2,20,20000,35,180,1");
    // Every state field is moved off its starting value, so reused state would show up in the new
    // table.
    for (auto& t : h.triggers.table()) {
        t.On = true;
        t.FramesSinceFire = 5;
        t.Valley = 40;
        t.Filter.lpOut[1] = 0.25;
    }
    // Distinct values go into two slots. The next spec has a single entry, so slot 1 shows that
    // even a slot without a matching trigger is left alone.
    TriggerBankTestView::setLevel(h.triggers, 0, 88);
    TriggerBankTestView::setOn(h.triggers, 0, 1);
    TriggerBankTestView::pushEdge(h.triggers, 0, Edge{2, 0});
    TriggerBankTestView::setLevel(h.triggers, 1, 77);

    h.setTriggers("3,1,20,20000,35,180,1");
    ASSERT_EQ(h.triggers.table().size(), 1u);
    const trigger& t = h.triggers.table()[0];
    EXPECT_FALSE(t.On);
    // The starting count is 2^60, not 0.
    EXPECT_EQ(t.FramesSinceFire, int64_t{1152921504606846976});
    EXPECT_EQ(t.Valley, 100);
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(t.Filter.hpPrevIn[s], 0);
        EXPECT_EQ(t.Filter.hpPrevOut[s], 0);
        EXPECT_EQ(t.Filter.lpOut[s], 0);
    }
    // The result slots belong to the detector pass.
    EXPECT_EQ(h.triggers.results().level(0), 88);
    EXPECT_EQ(h.triggers.results().on(0), 1);
    EXPECT_EQ(h.triggers.results().peekEdge(0), 2);
    EXPECT_EQ(h.triggers.results().level(1), 77);

    // An empty spec removes the existing trigger instead of leaving the table as it was.
    h.setTriggers("");
    EXPECT_TRUE(h.triggers.table().empty());
}

TEST(SetTriggers, CoefficientsFollowTheHostRate) {
    host h;
    h.setTriggers(",,20,20000,,,");
    // A host whose rate has not been set yet gives the 48000 coefficients.
    EXPECT_NEAR(h.triggers.table()[0].Filter.hpAlpha, 0.9973888421, 5e-11);
    EXPECT_NEAR(h.triggers.table()[0].Filter.lpAlpha, 0.7236037335, 5e-11);
    h.session.driverless(44100);
    // The same text is applied again after the rate change, so the different coefficients come
    // from the rate alone.
    h.setTriggers(",,20,20000,,,");
    EXPECT_NEAR(h.triggers.table()[0].Filter.hpAlpha, 0.9971585795, 5e-11);
    EXPECT_NEAR(h.triggers.table()[0].Filter.lpAlpha, 0.7402271604, 5e-11);
    // The second entry's high corner is raised from 3000 to 5001 before the filter is set up. At
    // 44100 that gives an lpAlpha near 0.416, whereas the raw 3000 would give about 0.299.
    h.setTriggers(",,60,4000,,,;,,5000,3000,,,");
    bandFilter want;
    want.setup(44100, 5000, 5001); // the corrected high corner is the one used
    EXPECT_EQ(h.triggers.table()[1].Filter.lpAlpha, want.lpAlpha);
    EXPECT_EQ(h.triggers.table()[1].Filter.hpAlpha, want.hpAlpha);
}

} // namespace
} // namespace vh
