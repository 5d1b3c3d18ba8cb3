#pragma once
#include <cstdint>

#include "triggers/drum_detector.hpp"
#include "triggers/level_scale.hpp"
#include "triggers/trigger_defaults.hpp"

namespace vh {

// Two identical stages in series, each a one-pole high-pass followed by a
// one-pole low-pass; coefficients shared by both stages.
struct bandFilter {
    double hpAlpha = 0;
    double lpAlpha = 0;
    double hpPrevIn[2] = {0, 0};
    double hpPrevOut[2] = {0, 0};
    double lpOut[2] = {0, 0};

    // Overwrites every field for rate (frames/s) and the two corners (Hz).
    void setup(int64_t rate, double lowHz, double highHz);
};

// Frames since the last firing of a new trigger: far past any retrigger
// interval, so its first onset is never held back.
inline constexpr int64_t kNeverFired = int64_t{1} << 60;

// How a trigger turns its input into edges (field 8 of its entry: 0 level,
// 1 drum). The bank's per-trigger step picks the detector by this field.
enum class TriggerMode : uint8_t { Level = 0, Drum = 1 };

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

// One onset detector.
struct trigger {
    TriggerMode Mode = TriggerMode::Level;
    bool Enabled = true;
    int64_t Number = 0;
    int64_t InputChannel = 0; // driver input number + 1
    double LowHz = kLowHz.def;
    double HighHz = kHighHz.def;
    double Threshold = kThreshold.def;
    int64_t RetrigMs = kDefaultRetrigMs;
    bool On = false;
    int64_t FramesSinceFire = kNeverFired;
    double Valley = 100;
    bandFilter Filter;
    // The retrigger interval in frames, for the interval and rate it was
    // worked out for (the pass's cache).
    struct {
        int64_t ms = -1, rate = 0, frames = 1;
    } RetrigFor;
    drumSettings Drum; // drum mode only
    drumDetector DrumState;
    crosstalkState Crosstalk; // drum mode only

    // Filter coefficients (and drum mode's) for a rate; clears the filter
    // state and the time since the last hit, keeps the on state.
    void setupForRate(int64_t rate);
};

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
