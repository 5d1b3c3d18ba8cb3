#pragma once
// Band filters run four side by side, one in each lane of a 256-bit vector
// of doubles (AVX2), for processors that have it: each filter's recursion
// is a chain of dependent operations that keeps the processor waiting, and
// the chains of four, or of eight in two vectors, share that wait. Every
// lane gets exactly the operations the filter gets alone, in the same order
// and without fused multiply-adds, so its state and measure are the same
// doubles bit for bit.
#include <cstdint>

namespace vh::dsp {

// One two-stage band filter (each stage a one-pole high-pass, then a
// one-pole low-pass, both stages with the same coefficients) as a run holds
// it, and the measure of what it filtered: the largest magnitude and the
// sum of squares.
struct FilterLane {
    double hpA = 0, lpA = 0;
    double hpIn[2] = {0, 0};
    double hpOut[2] = {0, 0};
    double lp[2] = {0, 0};
    double peak = 0;
    double sum = 0;
};

inline constexpr int kLanesPerVector = 4;

// Whether the four-lane loops run here: the processor has AVX2 (decided
// once) and they are allowed.
bool fourLaneFiltering() noexcept;
// Allows or forbids them (tests run both paths on the same input).
void setFourLaneFiltering(bool allowed) noexcept;

// Runs `frames` samples of in[l] through lanes[l] and measures them, for
// each of the 4 * vectors lanes (vectors: 1 or 2); when out is not null,
// lane l's filtered samples go to out[l]. Only where fourLaneFiltering().
void filterFourLanes(FilterLane* lanes, const double* const* in, double* const* out, int vectors,
                     int64_t frames) noexcept;

} // namespace vh::dsp
