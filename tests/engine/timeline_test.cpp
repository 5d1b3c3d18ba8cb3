// The stream's clock on its own: frames counted by buffers, following the
// driver's sample position where it gives one, with gaps counted as skipped
// and a count that goes back followed from the engine's own frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/timeline.hpp"

namespace vh {
namespace {

struct Buffer {
    bool hasPosition;
    int64_t position;
    int64_t frame; // expected
};

TEST(Timeline, FramesFollowTheDriversCount) {
    constexpr int64_t kFrames = 64;
    const struct {
        const char* what;
        std::vector<Buffer> buffers;
        int64_t skipped;
    } cases[] = {
        {"no positions: counted", {{false, 0, 0}, {false, 0, 64}, {false, 0, 128}}, 0},
        {"positions from anywhere",
         {{true, 1000, 0}, {true, 1064, 64}, {true, 1128, 128}},
         0},
        {"a dropped buffer leaves a gap",
         {{true, 0, 0}, {true, 64, 64}, {true, 192, 192}, {true, 256, 256}},
         64},
        {"a count that goes back is followed from our frame",
         {{true, 5000, 0}, {true, 5064, 64}, {true, 0, 128}, {true, 64, 192}, {true, 256, 384}},
         128},
        {"positions that come and go",
         {{true, 0, 0}, {false, 0, 64}, {true, 900, 128}, {true, 964, 192}},
         0},
        {"a position at the top of the range wraps without harm",
         {{true, INT64_MAX - 63, 0}, {true, INT64_MIN, 64}, {true, INT64_MIN + 64, 128}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Timeline t;
        t.reset(111);
        EXPECT_FALSE(t.read().buffered);
        EXPECT_EQ(t.read().micros, 111);
        int64_t micros = 1000;
        for (const Buffer& b : c.buffers) {
            EXPECT_EQ(t.begin(kFrames, b.hasPosition, b.position, ++micros), b.frame);
            EXPECT_EQ(t.read().frame, b.frame);
            EXPECT_EQ(t.read().micros, micros);
            EXPECT_TRUE(t.read().buffered);
        }
        EXPECT_EQ(t.skipped(), c.skipped);
        t.reset(5);
        EXPECT_EQ(t.begin(kFrames, true, 777, 6), 0); // START begins at frame 0 again
        EXPECT_EQ(t.skipped(), 0);
    }
}

} // namespace
} // namespace vh
