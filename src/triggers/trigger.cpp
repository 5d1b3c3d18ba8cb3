#include "triggers/trigger.hpp"

#include <cmath>

#include "support/rounding.hpp"

namespace vh {

void trigger::setupForRate(int64_t rate) {
    Filter.setup(rate, LowHz, HighHz);
    // The retrigger time counts processed frames, and the time a driver
    // restart took was never processed: kept, the count would hold back a
    // hit that comes after the restart, later than the retrigger time in
    // real time. As drum mode's mask, it starts afresh.
    FramesSinceFire = kNeverFired;
    if (Mode == TriggerMode::Drum) {
        DrumState.setup(Drum, rate, Threshold);
        // The detector counts its rises afresh; the on state the parent
        // sees stays, as the detector's does.
        const bool shown = Crosstalk.shownOn;
        if (Crosstalk.waiting) DrumState.dropOnset(shown); // lost with the old stream
        Crosstalk = crosstalkState{};
        Crosstalk.shownOn = shown;
        Crosstalk.ratio = std::pow(10.0, Drum.CrosstalkDb / 20);
        const double r = rate < 1 ? 1.0 : static_cast<double>(rate);
        Crosstalk.before = roundToInt64(Drum.MaskMs * r / 1000);
        Crosstalk.after = roundToInt64(Drum.ScanMs * r / 1000);
    }
}

} // namespace vh
