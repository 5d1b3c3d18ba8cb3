#pragma once
// The level scale both detectors report on: 0..100 from a filtered block's
// RMS and peak, -60 dB giving 0 and the top (-6 dB unless a trigger sets
// its own) giving 100; its inverse for thresholds; and the release level.
namespace vh {

inline constexpr double kLevelTopDb = -6;
// A trigger lets go this many levels below its threshold.
inline constexpr double kReleaseGap = 6;

// Level 0..100; not-a-number stays so.
double levelCurve(double rms, double peak);
// The same curve stretched so that topDb (above -60) gives 100.
double levelCurve(double rms, double peak, double topDb);
// The amplitude of a level on the default curve (0 -> -60 dB, 100 -> -6 dB);
// not-a-number stays so.
double levelAmplitude(double level);
// The level a trigger with this threshold releases at, at least 0 (and 0
// for a threshold that is not a number).
double releaseLevel(double threshold);

} // namespace vh
