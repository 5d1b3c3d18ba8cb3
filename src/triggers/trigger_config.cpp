#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/host.hpp"
#include "protocol/fields.hpp"
#include "support/rounding.hpp"
#include "triggers/trigger.hpp"

namespace vh {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr size_t kFieldsPerEntry = 7;
constexpr size_t kModeField = 7;
constexpr size_t kCrosstalkField = kModeField + 1 + kDrumSettingFields; // field 13
constexpr size_t kTopField = kCrosstalkField + 1;                       // field 14
constexpr size_t kMaxFields = kTopField + 1;

// Defaults and limits of the trigger settings, in one place.
constexpr double kDefaultLowHz = 20;
constexpr double kDefaultHighHz = 20000;
constexpr double kDefaultThreshold = 35;
constexpr int64_t kDefaultRetrigMs = 180;
constexpr double kMinLowHz = 20;
constexpr double kMaxLowHz = 19999;
constexpr double kMinHighHz = 21;
constexpr double kMaxHighHz = 20000;
constexpr double kMinThreshold = 0;
constexpr double kMaxThreshold = 100;

// The corners are clamped with plain comparisons so that a not-a-number
// setting passes unchanged, as read.
double clampBelow(double v, double lo) {
    return v < lo ? lo : v;
}
double clampAbove(double v, double hi) {
    return v > hi ? hi : v;
}

// A corner below 1 Hz (or not a number) is taken as 1 Hz, which keeps the
// coefficients finite.
double atLeastOneHz(double f) {
    return f > 1 ? f : 1;
}

// Splits text at every sep; n separators give n + 1 parts, empty ones kept.
template <size_t N>
size_t splitFields(std::string_view text, char sep, std::string_view (&out)[N]) {
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        std::string_view part = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (count < N) out[count] = part;
        ++count;
        if (end == std::string_view::npos) return count;
        start = end + 1;
    }
}

// Fields 13 and 14 came after peers had learnt to send anything in the
// older fields, so only these refuse a bad value: empty is the default,
// anything else must read as a number inside the limits.
bool readStrict(std::string_view field, const drumLimit& l, double& out) {
    if (field.empty()) {
        out = l.def;
        return true;
    }
    const double v = parseFloat(field, std::nan(""));
    if (!(v >= l.lo && v <= l.hi)) return false;
    out = v;
    return true;
}

} // namespace

void bandFilter::setup(int64_t rate, double lowHz, double highHz) {
    double r = rate < 1 ? 1.0 : static_cast<double>(rate);
    double dt = 1.0 / r;
    double rcHP = 1.0 / (atLeastOneHz(lowHz) * kTwoPi);
    double rcLP = 1.0 / (atLeastOneHz(highHz) * kTwoPi);
    hpAlpha = rcHP / (rcHP + dt);
    lpAlpha = dt / (rcLP + dt);
    for (int s = 0; s < 2; ++s) {
        hpPrevIn[s] = 0;
        hpPrevOut[s] = 0;
        lpOut[s] = 0;
    }
}

void trigger::setupForRate(int64_t rate) {
    Filter.setup(rate, LowHz, HighHz);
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

int64_t host::setTriggers(std::string_view spec) {
    std::vector<trigger> table;
    table.reserve(kTriggerSlots);
    const int64_t rate = session.figures.sampleRate; // written only by the command thread

    size_t start = 0;
    for (;;) {
        size_t end = spec.find(';', start);
        std::string_view entry = spec.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!entry.empty() && table.size() < static_cast<size_t>(kTriggerSlots)) {
            std::string_view f[kMaxFields];
            const size_t fields = splitFields(entry, ',', f);
            if (fields >= kFieldsPerEntry) {
                const int64_t position = static_cast<int64_t>(table.size()) + 1;
                trigger t;
                t.Number = parseInt(f[0], position);
                t.InputChannel = parseInt(f[1], position);
                t.LowHz =
                    clampAbove(clampBelow(parseFloat(f[2], kDefaultLowHz), kMinLowHz), kMaxLowHz);
                t.HighHz = clampAbove(clampBelow(parseFloat(f[3], kDefaultHighHz), kMinHighHz),
                                      kMaxHighHz);
                if (t.HighHz <= t.LowHz) t.HighHz = t.LowHz + 1;
                t.Threshold = clampAbove(
                    clampBelow(parseFloat(f[4], kDefaultThreshold), kMinThreshold), kMaxThreshold);
                t.RetrigMs = parseInt(f[5], kDefaultRetrigMs);
                t.Enabled = parseInt(f[6], 1) != 0;
                t.On = false;
                t.FramesSinceFire = kNeverFired;
                t.Valley = 100;
                // Field 8, the mode: 1 is drum mode, anything else the level
                // detector; fields 9 on are drum mode's settings.
                if (fields > kModeField && parseInt(f[kModeField], 0) == 1) {
                    t.Mode = TriggerMode::Drum;
                    const size_t extra = std::min(fields, kMaxFields) - (kModeField + 1);
                    t.Drum = parseDrumSettings(f + kModeField + 1, extra);
                    if (fields > kCrosstalkField &&
                        !readStrict(f[kCrosstalkField], kDrumCrosstalkDb, t.Drum.CrosstalkDb))
                        return position;
                    if (fields > kTopField && !readStrict(f[kTopField], kDrumTopDb, t.Drum.TopDb))
                        return position;
                }
                t.setupForRate(rate);
                table.push_back(t);
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    triggers.publish(std::move(table));
    return 0;
}

} // namespace vh
