#pragma once
// Learns a kit's bleed profile from a calibration take: silence first, then
// each drum alone, about ten times from soft to hard. Runs off the driver's
// thread (it allocates); about a second at most for eight positions.
//
// For every ordered pair of inputs the path is fitted on the source's
// isolated hits (nothing else struck from 150 ms before to the end of the
// hit's window): the lag is found on the two signals whitened by the
// source's own prediction filter (where the cross-correlation is the path's
// impulse response), then a short FIR at that lag is fitted by least squares
// on the recorded signals. A position with fewer than `MinHits` isolated hits
// is marked not learned and no path leaves it.
#include <cstdint>
#include <vector>

#include "bleed/bleed_profile.hpp"
#include "support/result.hpp"

namespace vh {

struct calibrationTake {
    int64_t Rate = 48000;
    std::vector<std::vector<double>> Inputs; // per position, equal lengths
    // Per position, the onset frames of its own drum's hits; left empty, they
    // are found with drum mode (findCalibrationHits).
    std::vector<std::vector<int64_t>> Hits;
};

struct learnSettings {
    int MinHits = 4;
    int Taps = 16;           // FIR length, at most bleedProfile::kMaxTaps
    double MaxLagMs = 6;     // the longest path delay looked for
    double FitMs = 30;       // of each hit, fitted
    double IsolatedMs = 150; // nothing else struck this long before a hit
};

// Each input's own hits: drum mode's onsets on every input, those within
// 5 ms of each other taken as one strike, given to the input that is
// loudest over its first 5 ms.
std::vector<std::vector<int64_t>>
findCalibrationHits(const std::vector<std::vector<double>>& inputs, int64_t rate);

Result<bleedProfile> learnBleed(const calibrationTake& take, const learnSettings& s = {});

} // namespace vh
