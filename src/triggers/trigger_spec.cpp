#include "triggers/trigger_spec.hpp"

#include <algorithm>
#include <cmath>

#include "protocol/fields.hpp"
#include "triggers/trigger_bank.hpp"

namespace vh {

namespace {

constexpr size_t kFieldsPerEntry = 7;
constexpr size_t kModeField = 7;
constexpr size_t kCrosstalkField = kModeField + 1 + kDrumSettingFields; // field 13
constexpr size_t kTopField = kCrosstalkField + 1;                       // field 14

// The older fields are clamped with plain comparisons so that a
// not-a-number setting passes unchanged, as read.
double clampInto(double v, const settingLimit& l) {
    v = v < l.lo ? l.lo : v;
    return v > l.hi ? l.hi : v;
}

// Drum mode's fields 9 to 12 take their default for what is not a number.
double clampOrDefault(double v, const settingLimit& l) {
    if (!(v == v)) return l.def;
    if (v < l.lo) return l.lo;
    if (v > l.hi) return l.hi;
    return v;
}

// Fields 13 and 14 came after peers had learnt to send anything in the
// older fields, so only these refuse a bad value: empty is the default,
// anything else must read as a number inside the limits.
bool readStrict(std::string_view field, const settingLimit& l, double& out) {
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

drumSettings parseDrumSettings(const std::string_view* fields, size_t count) {
    const settingLimit* limits[kDrumSettingFields] = {&kDrumMarginDb, &kDrumMaskMs, &kDrumScanMs,
                                                      &kDrumDecayMs};
    double values[kDrumSettingFields];
    for (size_t k = 0; k < kDrumSettingFields; ++k) {
        const settingLimit& l = *limits[k];
        values[k] = k < count ? clampOrDefault(parseFloat(fields[k], l.def), l) : l.def;
    }
    drumSettings s;
    s.MarginDb = values[0];
    s.MaskMs = values[1];
    s.ScanMs = values[2];
    s.DecayMs = values[3];
    return s;
}

TriggerSpec readTriggerSpec(std::string_view spec) {
    TriggerSpec read;
    read.table.reserve(kTriggerSlots);
    for (std::string_view entry : splitFields(spec, ';')) {
        if (entry.empty() || read.table.size() >= static_cast<size_t>(kTriggerSlots)) continue;
        const std::vector<std::string_view> f = splitFields(entry, ',');
        if (f.size() < kFieldsPerEntry) continue;
        const int64_t position = static_cast<int64_t>(read.table.size()) + 1;
        trigger t;
        t.Number = parseInt(f[0], position);
        t.InputChannel = parseInt(f[1], position);
        t.LowHz = clampInto(parseFloat(f[2], kLowHz.def), kLowHz);
        t.HighHz = clampInto(parseFloat(f[3], kHighHz.def), kHighHz);
        if (t.HighHz <= t.LowHz) t.HighHz = t.LowHz + 1;
        t.Threshold = clampInto(parseFloat(f[4], kThreshold.def), kThreshold);
        t.RetrigMs = parseInt(f[5], kDefaultRetrigMs);
        t.Enabled = parseInt(f[6], 1) != 0;
        // Field 8, the mode: 1 is drum mode, anything else the level
        // detector; fields 9 on are drum mode's settings.
        if (f.size() > kModeField && parseInt(f[kModeField], 0) == 1) {
            t.Mode = TriggerMode::Drum;
            const size_t extra = std::min(f.size() - (kModeField + 1), kDrumSettingFields);
            t.Drum = parseDrumSettings(f.data() + kModeField + 1, extra);
            if (f.size() > kCrosstalkField &&
                !readStrict(f[kCrosstalkField], kDrumCrosstalkDb, t.Drum.CrosstalkDb)) {
                read.refused = position;
                return read;
            }
            if (f.size() > kTopField && !readStrict(f[kTopField], kDrumTopDb, t.Drum.TopDb)) {
                read.refused = position;
                return read;
            }
        }
        read.table.push_back(t);
    }
    return read;
}

} // namespace vh
