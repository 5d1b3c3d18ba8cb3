// Buffer size choice from the requested size and the driver's four limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "engine/buffer_size.hpp"

namespace {

using vh::pickBuffer;

// The request and the result are 64 bits wide while the four limits are 32, because a request can
// come back unchanged: with both limits at -1, the largest int64_t is its own result.
struct Case {
    int64_t requested;
    int32_t minimum, maximum, preferred, granularity;
    int64_t result;
};

// The check sits on one source line for the whole table, so the message prints the five inputs;
// without them a failure would not tell which row it came from.
void expectCases(std::initializer_list<Case> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(pickBuffer(c.requested, c.minimum, c.maximum, c.preferred, c.granularity),
                  c.result)
            << "requested " << c.requested << " min " << c.minimum << " max " << c.maximum
            << " preferred " << c.preferred << " granularity " << c.granularity;
}

// Candidates start at the minimum and double up to the maximum. For 100 the neighbours 64 and 128
// are 36 and 28 away, so 128 wins; 96 is 32 from both, so 64 does.
TEST(PickBuffer, DoublingSizesTakeTheNearestCandidateAndTheSmallerOnATie) {
    expectCases({
        {64, 32, 2048, 128, -1, 64},
        {100, 32, 2048, 128, -1, 128},
        {96, 32, 2048, 128, -1, 64},
        {0, 32, 2048, 128, -1, 128}, // target from preferred
        {-5, 32, 2048, 0, -1, 32},   // then from minimum
        {0, 32, 2048, 0, -1, 32},
        {4096, 32, 2048, 128, -1, 2048},
        {16, 32, 2048, 128, -1, 32},
        {1000, 64, 1000, 256, -1, 512}, // 1024 is past the maximum
        {64, 48, 1536, 192, -1, 48},    // candidates 48, 96, 192, ...
        {1536, 48, 1536, 192, -1, 1536},
        {1100, 48, 1536, 192, -1, 768},
    });
}

// The grid starts at the minimum, not at zero: 80 is (80 - 64) / 32 = 0.5 steps, rounded to 1,
// giving 64 + 32 = 96. 79 is 0.47 steps and stays at 64.
TEST(PickBuffer, PositiveGranularityRoundsTheStepCountHalfAwayFromZero) {
    expectCases({
        {80, 64, 1024, 256, 32, 96}, // quotient 0.5 rounds up
        {79, 64, 1024, 256, 32, 64},
        {1000, 64, 1000, 256, 64, 1000}, // 1024 lowered to the maximum, off the grid
        {0, 64, 1024, 200, 1, 200},
        {0, 64, 1024, 0, 48, 64},
        {5000, 64, 1024, 256, 32, 1024},
        {100, 64, 1024, 256, 1000, 64},   // 0.036 steps
        {600, 64, 1024, 256, 1000, 1024}, // 0.536 steps: 1064 lowered
    });
}

TEST(PickBuffer, OtherGranularitiesUsePreferredWhenInRange) {
    expectCases({
        {100, 64, 1024, 256, 0, 256},
        {100, 64, 1024, 2048, 0, 100},
        {96, 64, 1024, 256, -2, 256},
        {10, 64, 1024, 32, -3, 64}, // preferred outside: the raised target
        {100, 64, 1024, 64, std::numeric_limits<int32_t>::min(), 64},
    });
}

// Equal limits decide the size whatever the rest says, but not when they are zero or negative:
// then a positive request or preferred size is taken, and 64 when neither is there.
TEST(PickBuffer, FixedAndUnusableLimits) {
    expectCases({
        {100, 256, 256, 512, 32, 256},
        {100, 256, 256, 512, -1, 256},
        {0, 0, 0, 0, 0, 64},
        {0, 0, 512, 200, 0, 200},
        {300, 0, 512, 200, -1, 300},
        {-1, 512, -4, -7, 32, 64},
        {std::numeric_limits<int64_t>::max(), -1, -1, 0, 0, std::numeric_limits<int64_t>::max()},
    });
}

TEST(PickBuffer, MinimumAboveMaximumGivesTheMaximumExceptWhenDoubling) {
    expectCases({
        {100, 512, 256, 300, -1, 512},
        {100, 512, 256, 300, 32, 256},
        {100, 512, 256, 300, 0, 256},
        {1000, 512, 256, 300, 7, 256},
    });
}

// Doubling from 1 must end at 2^30, since 2^31 no longer fits under kMax32; from 3 it ends at 3 *
// 2^29.
TEST(PickBuffer, ExtremeValuesStayInRangeWithoutOverflow) {
    constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
    constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
    expectCases({
        {kMax64, 1, kMax32, 0, -1, int64_t{1} << 30},
        {kMin64, 1, kMax32, 0, -1, 1},
        {kMax64, 1, kMax32, 0, 1, kMax32},
        {kMax64, 1, kMax32, 0, kMax32, kMax32},
        {kMax64, kMax32 - 1, kMax32, 0, 2, kMax32},
        {kMin64, 1, kMax32, kMax32, 0, kMax32},
        {kMax64, 3, kMax32, 0, -1, int64_t{3} << 29},
    });
}

} // namespace
