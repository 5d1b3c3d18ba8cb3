/*
 * Converts filtered amplitude to a 0..100 level and back, and derives release levels.
 */
#include "triggers/level_scale.hpp"

#include <cmath>

namespace vh {

namespace {
constexpr double kLog10OfE = 0.4342944819032518;
constexpr double kSilenceFloor = 1e-7; // -140 dB
} // namespace

double levelCurve(double rms, double peak) {
    return levelCurve(rms, peak, kLevelTopDb);
}

double levelCurve(double rms, double peak, double topDb) {
    double v = 0.72 * rms + 0.28 * peak;
    // Keeps the logarithm finite on digital silence.
    if (v < kSilenceFloor) v = kSilenceFloor; // not-a-number stays so
    const double dB = 20 * (std::log(v) * kLog10OfE);
    const double level = (dB + 60) / (topDb + 60) * 100;
    if (level < 0) return 0;
    if (level > 100) return 100;
    return level;
}

double levelAmplitude(double level) {
    // Level 50 gives -33 dB, about 0.022; the fixed 54 dB span means a custom topDb is not
    // inverted here.
    return std::pow(10.0, ((level / 100) * 54 - 60) / 20);
}

double releaseLevel(double threshold) {
    const double gap = threshold - kReleaseGap;
    return gap > 0 ? gap : 0;
}

} // namespace vh
