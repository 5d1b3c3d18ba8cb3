#pragma once
// One trigger's record: its settings (fields of a TRIGGERS entry) and the
// state of its band filter, level detector, drum detector and crosstalk
// judgement, all set up for a rate together.
#include <cstdint>

#include "triggers/band_filter.hpp"
#include "triggers/crosstalk.hpp"
#include "triggers/drum_detector.hpp"
#include "triggers/edges.hpp"
#include "triggers/level_scale.hpp"
#include "triggers/trigger_defaults.hpp"

namespace vh {

// Frames since the last firing of a new trigger: far past any retrigger
// interval, so its first onset is never held back.
inline constexpr int64_t kNeverFired = int64_t{1} << 60;

// How a trigger turns its input into edges (field 8 of its entry: 0 level,
// 1 drum). The bank's per-trigger step picks the detector by this field.
enum class TriggerMode : uint8_t { Level = 0, Drum = 1 };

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

} // namespace vh
