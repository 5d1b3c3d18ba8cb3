#pragma once
// Undoes a kit's bleed in real time: every profiled input, as the drum
// detectors must see it, with the predicted bleed of every other input
// taken out.
//
// Each input is what its own drum gives plus every other drum through a
// path; the other inputs carry bleed too, so subtracting their recorded
// signals through the paths would add bleed of the second order. The
// canceller takes the kit as a whole instead: sample by sample, an input's
// clean signal is its recorded one less the paths applied to the *cleaned*
// signals of the others. Every path lags by at least a sample, so this
// needs only what is already cleaned, and it is the exact inverse of the
// path system. That inverse is a feedback loop, safe while the loop's gain
// stays below one; a profile whose paths could exceed that (checked at
// construction, on the paths' peak responses) gets a fixed number of rounds of
// subtraction on the estimates of the round before instead, which can never
// run away.
//
// Alongside, per input and per block, what the profile predicts remains of
// the other inputs' bleed (the fit's unexplained share of each path, on the
// path's prediction): a soft onset is to be judged against that, not
// against the neighbours' level.
//
// The constructor sizes every buffer; process() allocates, locks and waits
// for nothing.
#include <cstdint>
#include <vector>

#include "bleed/bleed_profile.hpp"

namespace vh {

class bleedCanceller {
  public:
    // Rounds of subtraction when the exact inverse is not safe.
    static constexpr int kRounds = 3;
    static constexpr double kRemainFallMs = 20;

    // rounds > 0 forces that many rounds of subtraction (for comparison);
    // 0 picks the exact inverse when it is safe.
    explicit bleedCanceller(const bleedProfile& profile, int rounds = 0);

    int inputs() const noexcept { return n_; }
    bool exact() const noexcept { return levels_ == 1; }
    // An upper bound of the paths' loop gain (the spectral radius of their
    // taps' absolute sums).
    double loopBound() const noexcept { return loop_; }

    // Cleans `frames` frames of every input in place: io[k] is input k's
    // block. Any frame count; the state carries over from block to block.
    void process(double* const* io, int64_t frames) noexcept;
    // What is predicted to remain of the other inputs' bleed on input k, as
    // an amplitude: its peak up to the end of the last block, held and
    // falling with a time constant of kRemainFallMs.
    double remaining(int k) const noexcept { return remaining_[static_cast<size_t>(k)]; }
    void reset() noexcept;

  private:
    struct tap {
        int source;
        int offset; // from the write position back to the first tap read
        int count;
        double remain; // the fit's unexplained share, as an amplitude ratio
        size_t first;  // into taps_, reversed
    };
    int n_ = 0;
    int levels_ = 1; // 1: exact inverse; else rounds + 1 (level 0 the input)
    int size_ = 0;   // history per input and level, a power of two
    double loop_ = 0;
    std::vector<tap> paths_;   // by destination
    std::vector<int> from_;    // paths_ of destination k: from_[k] .. from_[k + 1]
    std::vector<double> taps_; // every path's taps, reversed
    std::vector<double> hist_; // [level][input][2 * size_]: written twice, read straight
    std::vector<double> remaining_;
    // Frames cleaned at once: at most the shortest lag, and kChunk.
    static constexpr int kChunk = 64;
    int64_t chunk_ = 1;
    double fallFrames_ = 960;
    std::vector<double> bleed_, remain_, part_; // per frame of a chunk
    std::vector<double> out_;                   // [input][chunk]
    int64_t pos_ = 0;
};

} // namespace vh
