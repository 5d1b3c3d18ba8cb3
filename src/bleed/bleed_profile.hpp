#pragma once
// A kit's bleed profile: what every input hears of every other one, learned
// once from a calibration take (bleed_learner) and undone in real time
// (bleed_canceller).
//
// A path from a source input to a destination input is a short FIR placed
// at a lag: the destination hears sum_k Taps[k] * source[t - Lag - k]. The
// lag is at least one sample, so that the kit can be undone sample by
// sample from what is already cleaned. Each position also carries its noise
// floor, a proposed threshold and velocity top, and whether it was learned
// at all (too few isolated hits leave it out: no path from it is kept).
//
// The profile travels as one line of text:
//
//   vkp1;rate=48000;inputs=5;pos=1:-66.0,12.5,-4.0,1;...;path=1>2:31,-18.5,-24.0,0.0123/0.0456;...
//
// pos=P:floor dBFS,threshold (level 0..100),top dBFS,learned (0|1), one per
// position in order; path=S>D:lag,gain dB,remain dB,taps separated by '/', at most
// one per ordered pair, sources and destinations in 1..inputs. "remain" is
// how much of the path's bleed the fit left unexplained on the calibration
// hits (dB relative to the bleed): what the canceller predicts remains.
// "gain" is the energy the path passes of its source's calibration hits,
// for showing; the taps are what is applied.
// Parsing is strict: anything else is refused with a message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vh {

struct bleedPath {
    int Source = 0;      // 0-based position
    int Destination = 0; // 0-based position
    int Lag = 1;         // samples, >= 1
    double GainDb = -90; // what the path passes of its source's own hits (energy ratio)
    double RemainDb = -20;
    std::vector<double> Taps;
};

struct bleedPosition {
    double FloorDb = -90; // noise floor, peak, dBFS
    double Threshold = 0; // a proposed threshold on the level scale
    double TopDb = -6;    // a proposed velocity top, dBFS
    bool Learned = false; // enough isolated hits to learn its paths
};

struct bleedProfile {
    static constexpr int kMaxInputs = 8;
    static constexpr int kMaxTaps = 32;
    static constexpr int kMaxLag = 1024;
    static constexpr size_t kMaxText = 65536;

    int64_t Rate = 48000;
    std::vector<bleedPosition> Positions;
    std::vector<bleedPath> Paths;

    int inputs() const { return static_cast<int>(Positions.size()); }
    // The path from source to destination, or null.
    const bleedPath* path(int source, int destination) const;
};

// Where the path's largest tap is, in samples, with a fraction from the
// taps on either side.
double pathDelay(const bleedPath& p);

std::string formatBleedProfile(const bleedProfile& p);
Result<bleedProfile> parseBleedProfile(std::string_view text);

} // namespace vh
