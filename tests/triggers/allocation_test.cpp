// The detector pass runs on the driver's thread and must not allocate.
// This binary's global operator new counts while a pass is being watched.
#include <gtest/gtest.h>

#include "common/counting_allocator.hpp"
#include "detector_fixture.hpp"

namespace vh {
namespace {

using vh::trigtest::DetectorHost;

TEST(DetectorAllocations, PassAllocatesNothing) {
    for (int64_t frames : {64, 512}) {
        SCOPED_TRACE(frames);
        DetectorHost f(8, 0, frames);
        for (int c = 0; c < 8; ++c) {
            f.sine(c, 0, 0.5, 500 + 100 * c);
            f.silence(c, 1);
            f.h.triggers.table().push_back(DetectorHost::makeTrigger(c + 1, 35, 0));
        }
        long allocations = 0;
        {
            vh::testing::AllocationCount counter;
            for (int b = 0; b < 50; ++b)
                f.pass(static_cast<uintptr_t>(b % 2)); // onsets, releases, signals
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0);
        // The pass did its work: edges were left for the report thread.
        EXPECT_NE(f.h.triggers.results().peekEdge(0), 0);

        // The counter itself works.
        long probes = 0;
        {
            vh::testing::AllocationCount counter;
            void* volatile probe = ::operator new(16);
            ::operator delete(probe);
            probes = counter.count();
        }
        EXPECT_EQ(probes, 1);
    }
}

} // namespace
} // namespace vh
