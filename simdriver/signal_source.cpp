/*
 * Produces the sample values of one input channel from its SignalSpec. make reads a WAV file up
 * front where the spec names one, so that at and render need no file access. Both compute from the
 * absolute frame number and change no state, so blocks can be rendered in any order and still join
 * without a seam.
 */
#include "signal_source.hpp"

#include <cmath>

#include "wav.hpp"

namespace simdriver {

namespace {
constexpr double kTwoPi = 6.283185307179586476925286766559;
}

vh::Result<SignalSource> SignalSource::make(const SignalSpec& spec, double rate) {
    SignalSource s;
    s.spec_ = spec;
    s.rate_ = rate;
    if (spec.kind == SignalSpec::Kind::Wav) {
        vh::Result<WavData> wav = readWav(spec.path);
        if (!wav.ok()) return vh::Result<SignalSource>::failure(wav.error());
        const WavData& w = wav.value();
        // Channels count from 0, so a stereo file has channels 0 and 1.
        if (spec.channel >= w.channels)
            return vh::Result<SignalSource>::failure(
                spec.path + ": has " + std::to_string(w.channels) + " channel(s), channel " +
                std::to_string(spec.channel) + " asked");
        // Only the chosen channel is kept; the rest of the file's data is released on return.
        s.samples_.resize(static_cast<size_t>(w.frames));
        for (int64_t f = 0; f < w.frames; ++f)
            s.samples_[static_cast<size_t>(f)] = w.at(f, spec.channel);
    }
    return s;
}

double SignalSource::at(int64_t frame) const {
    switch (spec_.kind) {
    case SignalSpec::Kind::Silence:
        return 0.0;
    case SignalSpec::Kind::Tone:
        return spec_.amplitude *
               std::sin(kTwoPi * spec_.frequency * static_cast<double>(frame) / rate_);
    case SignalSpec::Kind::Wav: {
        const int64_t n = static_cast<int64_t>(samples_.size());
        if (n == 0) return 0.0;
        // With 100 samples, frame 250 plays sample 50. Frames must not be negative, or the index
        // would fall outside the samples.
        if (spec_.loop) return samples_[static_cast<size_t>(frame % n)];
        return frame < n ? samples_[static_cast<size_t>(frame)] : 0.0;
    }
    case SignalSpec::Kind::Bursts:
        for (int64_t start : spec_.at) {
            if (frame < start) break; // starts are sorted
            int64_t local = frame - start;
            // Repeats the burst every period frames from its start. With start 100, length 10 and
            // period 50, frame 155 gives 55, then 5, and sounds; frame 165 gives 15 and is silent
            // unless a later start covers it.
            if (spec_.period > 0) local %= spec_.period;
            if (local >= spec_.length) continue;
            if (spec_.shape == SignalSpec::Shape::Dc) return spec_.amplitude;
            // The phase counts from the burst's own start, so each repetition begins at the same
            // point of the wave.
            double s = std::sin(kTwoPi * spec_.frequency * static_cast<double>(local) / rate_);
            if (spec_.shape == SignalSpec::Shape::Sine) return spec_.amplitude * s;
            return s >= 0.0 ? spec_.amplitude : -spec_.amplitude;
        }
        return 0.0;
    }
    return 0.0;
}

void SignalSource::render(double* out, int64_t first, int64_t count) const {
    if (spec_.kind == SignalSpec::Kind::Silence) {
        for (int64_t i = 0; i < count; ++i) out[i] = 0.0;
        return;
    }
    for (int64_t i = 0; i < count; ++i) out[i] = at(first + i);
}

} // namespace simdriver
