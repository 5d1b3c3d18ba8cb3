// The output pass, run by the buffer cycle on the driver's callback thread:
// every voice stepped through its clip with linear interpolation, summed per
// frame in slot order, clamped and written to the outputs. It takes no memory,
// does no I/O and holds only the voice lock (and, inside it, the done lock).
//
// The loops run slot by slot over a block of frame sums rather than frame by
// frame over the slots: each frame's sum still receives its voices' values in
// slot order, so every sum is the same double, and the voices that reach the
// end of their clip are removed afterwards in frame order, slot order within
// a frame, as the frame-by-frame pass would have removed them.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"

namespace vh {

namespace {

// Frames summed per block. Buffers up to this size are written with the
// whole-buffer codec; the sums live on the callback thread's stack.
constexpr int64_t kBlockFrames = 1024;

const std::array<double, kBlockFrames> kSilence{};

struct Finish {
    int64_t frame; // within the block
    int slot;
};

// The read position's integer part, for a position inside the clip.
inline int64_t wholeFrames(double position) {
    return roundToInt64(std::trunc(position));
}

// Adds one voice's contributions to sums[0..frames) and advances it. Returns
// the frame in which it reached the end of its clip, or -1. Mono clips feed
// both sides alike.
template <bool Mono> int64_t mixVoice(voice& v, int64_t frames, double* left, double* right) {
    const waveClip& clip = *v.Clip;
    const float* data = clip.Data.data();
    const int64_t count = clip.Frames();
    const double end = static_cast<double>(count);
    const int64_t channels = clip.Channels;
    const double step = v.Step;
    const double gain = v.Gain;
    double position = v.Position;

    int64_t p = wholeFrames(position);
    int64_t finished = -1;
    for (int64_t i = 0; i < frames; ++i) {
        // Only a clip of no frames is met here past its end.
        if (p < 0 || p >= count) {
            finished = i;
            break;
        }
        const int64_t q = p + 1 < count ? p + 1 : p; // the last frame is held
        const double t = position - static_cast<double>(p);
        const float* at = data + p * channels;
        const float* next = data + q * channels;
        const double a0 = at[0];
        const double a1 = next[0];
        const double l = ((a1 - a0) * t + a0) * gain;
        double r;
        if constexpr (Mono) {
            r = l;
        } else {
            const double b0 = at[1];
            const double b1 = next[1];
            r = ((b1 - b0) * t + b0) * gain;
        }
        position += step;
        left[i] += l;
        right[i] += r;
        if (position >= end) {
            finished = i; // this frame's contribution stays
            break;
        }
        // Keep p the integer part of the new position without converting it
        // every frame: below the end it fits a double exactly.
        if (position >= static_cast<double>(p + 1)) {
            ++p;
            if (position >= static_cast<double>(p + 1)) p = wholeFrames(position);
        }
    }
    v.Position = position;
    return finished;
}

} // namespace

void host::processOutput(uintptr_t index) {
    if (outputChannels <= 0) return;
    std::lock_guard<std::mutex> lock(voiceMu);

    const int64_t total = actualBuffer;
    // Whole-buffer writes when the buffer fits one block, else sample by
    // sample at the buffer's own indices.
    const bool wholeBuffer = total <= kBlockFrames;
    std::array<double, kBlockFrames> left;
    std::array<double, kBlockFrames> right;
    std::array<Finish, kVoiceSlots> finishes;

    for (int64_t base = 0; base < total; base += kBlockFrames) {
        const int64_t frames = total - base < kBlockFrames ? total - base : kBlockFrames;
        for (int64_t i = 0; i < frames; ++i) left[i] = right[i] = 0.0;

        int finishCount = 0;
        for (int s = 0; s < kVoiceSlots; ++s) {
            voice* v = voices[s];
            if (v == nullptr || v->Stopped || v->Clip == nullptr) continue;
            const int64_t at = v->Clip->Channels >= 2
                                   ? mixVoice<false>(*v, frames, left.data(), right.data())
                                   : mixVoice<true>(*v, frames, left.data(), right.data());
            if (at < 0) continue;
            // Slots are visited in order, so a stable insertion by frame
            // gives frame order with slot order inside a frame.
            int k = finishCount++;
            while (k > 0 && finishes[k - 1].frame > at) {
                finishes[k] = finishes[k - 1];
                --k;
            }
            finishes[k] = Finish{at, s};
        }
        for (int k = 0; k < finishCount; ++k)
            finishVoiceLocked(finishes[k].slot, voices[finishes[k].slot]);

        for (int64_t i = 0; i < frames; ++i) {
            if (left[i] < -1.0) left[i] = -1.0;
            if (left[i] > 0.999999999) left[i] = 0.999999999;
            if (right[i] < -1.0) right[i] = -1.0;
            if (right[i] > 0.999999999) right[i] = 0.999999999;
        }

        for (int64_t k = 0; k < outputChannels; ++k) {
            // Inputs come first in the buffer table.
            const int64_t entry = inputChannels + k;
            if (entry < 0 || entry >= static_cast<int64_t>(buffers.size()) ||
                entry >= static_cast<int64_t>(sampleTypes.size()))
                continue;
            const asioBufferInfo& info = buffers[static_cast<size_t>(entry)];
            void* out = reinterpret_cast<void*>(index == 1 ? info.Buffer1 : info.Buffer0);
            if (out == nullptr) continue;
            const int32_t code = sampleTypes[static_cast<size_t>(entry)];
            const double* values = k == 0 ? left.data() : k == 1 ? right.data() : kSilence.data();
            if (wholeBuffer) {
                writeSamples(out, code, values, frames);
            } else {
                for (int64_t i = 0; i < frames; ++i) writeSample(out, base + i, code, values[i]);
            }
        }
    }

    if (asio) (void)asio.outputReady();
}

} // namespace vh
