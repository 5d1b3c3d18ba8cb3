#pragma once
// Crosstalk rejection: an onset of a drum-mode trigger is dropped when
// another drum-mode trigger of the same pass rose within its mask time
// before or scan time after it, that many times louder (another drum's
// bleed into this input). Each trigger notes its rises on the bank's frame
// clock, which every trigger of a pass shares; an onset is judged once
// every trigger of the pass has noted its rises, and held back one pass at
// most while a louder rise is still measuring its peak.
#include <cstddef>
#include <cstdint>

#include "triggers/drum_detector.hpp"

namespace vh {

// A drum-mode trigger's recent rises and, with crosstalk rejection on, the
// onset it holds back for a louder neighbour's velocity scan. Times are
// frames of the bank's clock, which every trigger of a pass shares.
struct crosstalkState {
    struct Rise {
        int64_t at = INT64_MIN / 4; // long ago
        double peak = 0;            // its velocity peak so far
        bool scanning = false;      // so far, not yet final
    };
    static constexpr int kRises = 4; // enough for the mask time of any kit
    Rise rises[kRises];
    int latest = 0;
    uint32_t risesSeen = 0;

    double ratio = 1;         // a neighbour this many times louder drops an onset
    int64_t before = 0;       // mask time, frames
    int64_t after = 0;        // scan time, frames
    bool shownOn = false;     // the on state the parent sees
    bool waiting = false;     // an onset held back one pass
    int64_t waitingAt = 0;    // its rise
    int64_t waitingFrame = 0; // its stream frame
    double waitingPeak = 0;
    int32_t waitingLevel = 0;
};

// Notes the detector's latest rise (and its peak so far) at its place on
// the bank's clock: `clock` is the clock at the pass's first frame and
// `fedBefore` the samples the detector had been fed before it.
void noteRise(crosstalkState& x, const drumDetector& d, int64_t clock, uint64_t fedBefore) noexcept;

enum class CrosstalkVerdict { Keep, Drop, Wait };
// The verdict on an onset of `own` that rose at `at` with this peak,
// against the rises of the other drum-mode triggers of the pass.
CrosstalkVerdict judgeCrosstalk(const crosstalkState& own, int64_t at, double peak,
                                const crosstalkState* const* others, size_t count) noexcept;

} // namespace vh
