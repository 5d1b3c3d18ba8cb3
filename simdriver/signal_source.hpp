#pragma once
// What one input channel carries, rendered block by block on the driver's
// thread: silence, bursts at given frames, a steady tone, or one channel of
// a WAV file, looped or played once.
#include <cstdint>
#include <vector>

#include "config.hpp"
#include "support/result.hpp"

namespace simdriver {

class SignalSource {
  public:
    // Loads the WAV file a spec names; rate is the device clock.
    static vh::Result<SignalSource> make(const SignalSpec& spec, double rate);

    // Values of frames [first, first + count) of the channel's timeline,
    // which starts with the first buffer after createBuffers.
    void render(double* out, int64_t first, int64_t count) const;

    // The value of one frame (the same rule as render).
    double at(int64_t frame) const;

  private:
    SignalSpec spec_;
    double rate_ = 48000;
    std::vector<double> samples_; // the chosen WAV channel
};

} // namespace simdriver
