#include "resample/band_resampler.hpp"

#include <soxr.h>

#include <string>

namespace vh {

int64_t resampledFrames(int64_t frames, int64_t fromRate, int64_t toRate) {
    // frames * toRate / fromRate to the nearest, in integers: no rounding
    // differences between builds.
    const __int128 num = static_cast<__int128>(frames) * toRate;
    return static_cast<int64_t>((num + fromRate / 2) / fromRate);
}

Result<waveClip> resampleBand(const waveClip& clip, int64_t toRate) {
    using R = Result<waveClip>;
    if (clip.SampleRate <= 0 || toRate <= 0)
        return R::failure("cannot convert a clip from " + std::to_string(clip.SampleRate) +
                          " Hz to " + std::to_string(toRate) + " Hz");
    if (clip.Channels < 1) return R::failure("cannot convert a clip of no channels");
    waveClip out;
    out.Channels = clip.Channels;
    out.SampleRate = toRate;
    if (clip.SampleRate == toRate) {
        out.Data = clip.Data;
        return out;
    }
    const int64_t inFrames = clip.Frames();
    const int64_t outFrames = resampledFrames(inFrames, clip.SampleRate, toRate);
    if (outFrames == 0) return out;
    out.Data.resize(static_cast<size_t>(outFrames * clip.Channels));

    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    // One thread: loads run on the command thread and must not spread out.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    size_t done = 0;
    soxr_error_t err = soxr_oneshot(
        static_cast<double>(clip.SampleRate), static_cast<double>(toRate),
        static_cast<unsigned>(clip.Channels), clip.Data.data(), static_cast<size_t>(inFrames),
        nullptr, out.Data.data(), static_cast<size_t>(outFrames), &done, &io, &quality, &runtime);
    if (err) return R::failure(std::string("rate conversion failed: ") + err);
    // soxr gives the whole converted length; anything short is silence.
    for (size_t i = done * static_cast<size_t>(clip.Channels); i < out.Data.size(); ++i)
        out.Data[i] = 0.0f;
    return out;
}

} // namespace vh
