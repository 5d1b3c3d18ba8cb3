#pragma once
// Every trigger setting's default and limits, in one place: the entry
// reader clamps (or, for the fields added last, refuses) by them, and a
// trigger record and drum mode's settings start at them.
#include <cstddef>
#include <cstdint>

namespace vh {

// A setting's default and its inclusive limits.
struct settingLimit {
    double def, lo, hi;
};

// The level detector's fields 3 to 6: band corners (Hz), threshold (a level
// 0..100), retrigger interval (ms).
inline constexpr settingLimit kLowHz{20, 20, 19999};
inline constexpr settingLimit kHighHz{20000, 21, 20000};
inline constexpr settingLimit kThreshold{35, 0, 100};
inline constexpr int64_t kDefaultRetrigMs = 180;

// Drum mode's fields 9 to 12: margin (dB), mask, scan and decay times (ms).
inline constexpr settingLimit kDrumMarginDb{3, 1, 30};
inline constexpr settingLimit kDrumMaskMs{18, 2, 500};
inline constexpr settingLimit kDrumScanMs{1, 0.3, 2};
inline constexpr settingLimit kDrumDecayMs{50, 5, 2000};
inline constexpr size_t kDrumSettingFields = 4;
// Fields 13 and 14: crosstalk (dB, 0 off) and velocity top (dBFS).
inline constexpr settingLimit kDrumCrosstalkDb{0, 0, 40};
inline constexpr settingLimit kDrumTopDb{-6, -40, 0};

} // namespace vh
