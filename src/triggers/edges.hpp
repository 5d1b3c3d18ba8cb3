#pragma once
// What a trigger hands the report thread: its edges, each with the rounded
// level of the block it happened in and where it happened in the stream.
#include <cstdint>

namespace vh {

// Edge codes handed to the report thread.
enum EdgeCode : int32_t { EdgeOnset = 1, EdgeRetrigger = 2, EdgeRelease = -1 };

// One edge with the rounded level of the block it happened in, and the
// stream frame where it happened: the hit's start for a drum-mode onset,
// else the first frame of the buffer that saw it.
struct Edge {
    int32_t code = 0;
    int32_t level = 0;
    int64_t frame = 0;
};

} // namespace vh
