#pragma once
// Drum mode: an onset detector that fires once per hit.
//
// A drum's tail keeps ringing long after the hit, with a level that wobbles
// from one buffer to the next; a level threshold with hysteresis mistakes
// that for new hits. Drum mode asks instead whether the signal *rises*
// above its own tail. Every sub-block of about 1/3 ms it takes the energy of
// the last millisecond in four bands of the band-filtered input (below
// 200 Hz, all of it, and its first and third differences, which lean to
// the highs: an attack's click stands out there over a tail that has lost
// its highs) and compares each with a decaying mask: that band's energy
// held at its peaks and falling with the decay time, as it stood 3 ms
// before. A hit is a sub-block where those rises, multiplied, reach the
// margin on average per band, or one band's rise reaches twice the margin
// (a soft hit over a tail that fills the other bands), while the signal is
// at or above the trigger's threshold and the mask time since the last hit
// is over. A hit inside a tail thus fires when it rises above the tail,
// however loud the tail, and a hat over a booming kick still rises in the
// high bands.
//
// The velocity is the peak of the filtered signal over the scan time after
// the rise, mapped like a level (-60 dB -> 0, -6 dB -> 100). The onset edge
// goes out when the scan is over, and at the latest at the end of the buffer
// after the one that saw the rise; it names the sample where the hit's
// attack left what rang before it, looked for back from the rise over the
// samples the detector keeps. A release edge follows when the signal's
// peak envelope has fallen to the release level; no retrigger edges.
//
// Everything lives in the record; feed() and endBuffer() allocate nothing.
#include <cstddef>
#include <cstdint>

#include "triggers/trigger_defaults.hpp"

namespace vh {

// Drum mode's own settings: fields 9 to 14 of a trigger entry.
struct drumSettings {
    double MarginDb =
        kDrumMarginDb.def;             // rise above the mask, per band on average, that makes a hit
    double MaskMs = kDrumMaskMs.def;   // no new hit this soon after one
    double ScanMs = kDrumScanMs.def;   // the peak over this long after the rise is the velocity
    double DecayMs = kDrumDecayMs.def; // time constant of the mask's fall (high bands: 0.4 of it)
    double CrosstalkDb =
        kDrumCrosstalkDb.def;      // drop an onset when another input was this much louder; 0 off
    double TopDb = kDrumTopDb.def; // the peak (dBFS) that gives velocity 100
};

class drumDetector {
  public:
    // Energy history kept per band, in sub-blocks of ~1/3 ms; enough for
    // the look-back (it is clamped to this).
    static constexpr int kHistory = 32; // a power of two
    // Bands: below the crossover, the whole signal, its first difference
    // and its third difference (tilted towards the highs by 6 and 18 dB
    // per octave).
    static constexpr int kBands = 4;
    // The last samples, for placing the velocity scan and a hit's start to
    // the sample: as far back as the energy history reaches at 48 kHz.
    static constexpr int kRecent = 512; // a power of two

    // Coefficients for a rate and the trigger's threshold (a level 0..100);
    // clears the detector state but keeps the on state.
    void setup(const drumSettings& s, int64_t rate, double threshold);
    // Clears the detector state, the on state included.
    void reset();

    // Feeds band-filtered samples; any count, any number of times per buffer.
    void feed(const double* y, int64_t n) noexcept;

    struct Outcome {
        int32_t edge = 0;  // 1 onset, -1 release, 0 none
        int32_t level = 0; // the onset's velocity, 0..100
        bool on = false;
        // An onset's start: the sample where the hit left what rang before
        // it, this many frames before the end of the samples fed so far.
        int64_t back = 0;
        double peak = 0; // the onset's velocity as a filtered amplitude
        double rise = 0; // how far that peak rose above what rang before it
    };
    // Ends a buffer: at most one edge.
    Outcome endBuffer() noexcept;

    // What crosstalk rejection compares across triggers: the latest rise
    // (counted, placed by the sample it began at among those fed since the
    // last setup) and its velocity peak so far.
    uint32_t riseCount() const noexcept { return rises_; }
    uint64_t riseSample() const noexcept { return riseAt_; }
    uint64_t samplesFed() const noexcept { return recentPos_; }
    double risePeak() const noexcept { return sinceRise_; } // since the rise, not only its scan
    bool scanning() const noexcept { return scanning_; }
    // Takes back the onset just reported: the on state is what it was
    // before, so no release follows an onset nobody saw.
    void dropOnset(bool wasOn) noexcept { on_ = wasOn; }

  private:
    void subBlockEnd() noexcept;
    void finishScan() noexcept;
    void startScan() noexcept;
    // Sub-blocks before the current one in which the band's energy already
    // stood above `tail`: how far back the hit began.
    int riseStart(int band, double tail) const noexcept;
    // The sample (counted in samples fed) where a hit whose rise began
    // `back` sub-blocks before the current one left what rang before it, or
    // kNoStart when no sample stands out.
    static constexpr uint64_t kNoStart = ~uint64_t{0};
    uint64_t startSample(int back) const noexcept;

    // coefficients
    int64_t subFrames_ = 16;
    double lowA_ = 0;           // crossover one-pole
    double fullRel_ = 0;        // release of the whole-signal peak envelope, per sub-block
    double riseNeeded_ = 1;     // product of the band energy ratios that makes a hit
    double bandRiseNeeded_ = 1; // or the energy ratio of any one band
    double thresholdAmp_ = 0;
    double releaseAmp_ = 0;
    double floor_[kBands] = {};
    double holdFall_[kBands] = {};
    int window_ = 3;   // short-term energy window, sub-blocks
    int lookNear_ = 9; // how far back the mask is read, in sub-blocks
    int64_t maskSubs_ = 36;
    int64_t scanFrames_ = 48;
    double topDb_ = -6;

    // state
    double low_ = 0;
    double prev_ = 0;   // last sample
    double prevD_ = 0;  // last first difference
    double prevDD_ = 0; // last second difference
    double acc_[kBands] = {};
    double peakFull_ = 0;
    int64_t inSub_ = 0;
    // Per sub-block, the four bands side by side:
    double sub_[kHistory][kBands] = {};   // energy
    double short_[kHistory][kBands] = {}; // energy over the window
    double hold_[kHistory][kBands] = {};  // that energy held at its peaks
    double envFull_ = 0;
    int head_ = 0;
    int64_t sinceHit_ = int64_t{1} << 40;
    double recent_[kRecent] = {}; // the filtered samples
    uint64_t recentPos_ = 0;      // samples fed since the last reset
    uint64_t hitAt_ = 0;          // the last hit's start, in samples fed
    int riseBack_ = 0;            // sub-blocks the last rise began before its detection
    bool scanning_ = false;
    int64_t scanLeft_ = 0; // frames
    int buffersScanned_ = 0;
    double velocityPeak_ = 0;
    bool fired_ = false; // an onset is ready for endBuffer
    bool on_ = false;
    uint32_t rises_ = 0;
    uint64_t riseAt_ = 0;
    double sinceRise_ = 0; // the filtered signal's peak since the latest rise
    double before_ = 0;    // the filtered signal's peak just before the latest rise
};

} // namespace vh
