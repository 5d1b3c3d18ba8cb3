// The output pass, run by the buffer cycle on the driver's callback thread:
// every voice stepped through its clip with linear interpolation, summed per
// frame in slot order, clamped and written to the outputs. It takes no memory
// and no lock and does no I/O; only the wake signal leaves the thread.
//
// The loops run slot by slot over a block of frame sums rather than frame by
// frame over the slots: each frame's sum still receives its voices' values in
// slot order, so every sum is the same double, and the voices that reach the
// end of their clip are removed afterwards in frame order, slot order within
// a frame, as the frame-by-frame pass would have removed them. Left and right
// travel together as a pair of doubles; each side gets exactly the operations
// it would get alone.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/sample_codec.hpp"
#include "playback/mixer.hpp"
#include "support/rounding.hpp"

namespace vh {

namespace {

// Left and right of one frame.
typedef double Pair __attribute__((vector_size(16)));
typedef float FloatPair __attribute__((vector_size(8)));

// Frames summed per block; the sums live on the callback thread's stack.
constexpr int64_t kBlockFrames = 1024;

const std::array<double, kBlockFrames> kSilence{};

// Steps up to this many frames keep the read position's integer part by
// counting; larger ones (a clip far above the engine's rate) convert it
// every frame.
constexpr double kCountedStep = 16.0;

struct Finish {
    int64_t frame; // within the block
    int slot;
};

// The read position's integer part.
inline int64_t wholeFrames(double position) {
    return roundToInt64(std::trunc(position));
}

// Frame f of a clip with Kept channels (0: more than two), both sides.
template <int Kept> inline Pair frameAt(const float* f) {
    if constexpr (Kept == 1) {
        const double x = f[0];
        return Pair{x, x}; // mono feeds both sides alike
    } else if constexpr (Kept == 2) {
        FloatPair x;
        std::memcpy(&x, f, sizeof x);
        return __builtin_convertvector(x, Pair);
    } else {
        return Pair{f[0], f[1]};
    }
}

// Frames f and f + 1, adjacent in the clip, both sides each; one load where
// the processor allows.
template <int Kept> inline void twoFrames(const float* f, int64_t channels, Pair& a, Pair& b) {
#if defined(__SSE2__)
    if constexpr (Kept == 2) {
        const __m128 x = _mm_loadu_ps(f);
        a = _mm_cvtps_pd(x);
        b = _mm_cvtps_pd(_mm_movehl_ps(x, x));
        return;
    } else if constexpr (Kept == 1) {
        const __m128d x =
            _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f))));
        a = _mm_unpacklo_pd(x, x);
        b = _mm_unpackhi_pd(x, x);
        return;
    }
#endif
    a = frameAt<Kept>(f);
    b = frameAt<Kept>(f + channels);
}

// A voice's reading state while its position stays below the last frame of
// its clip, where the next frame is always the following one. Position and
// integer part are carried in both lanes, so each side gets the very
// operations it would get alone.
template <int Kept> struct Reader {
    // p is the integer part of the voice's position.
    Reader(const voice& v, int64_t p)
        : channels(Kept > 0 ? Kept : v.Clip->Channels),
          lastStart(static_cast<double>(v.Clip->Frames()) - 1.0), step(Pair{v.Step, v.Step}),
          gain(Pair{v.Gain, v.Gain}), position(Pair{v.Position, v.Position}),
          whole(Pair{static_cast<double>(p), static_cast<double>(p)}), next(whole + 1.0),
          at(v.Clip->Data.data() + p * channels) {}

    Pair contribution() const {
        const Pair t = position - whole;
        Pair a, b;
        twoFrames<Kept>(at, channels, a, b);
        return ((b - a) * t + a) * gain;
    }
    void advance() { position += step; }
    double now() const { return position[0]; }
    bool inLastFrame() const { return position[0] >= lastStart; }
    // Below the last frame whole + 1 is exact: count up to the new position.
    void countUp() {
        while (position[0] >= next[0]) {
            whole = next;
            next += 1.0;
            at += channels;
        }
    }

    const int64_t channels;
    const double lastStart;
    const Pair step, gain;
    Pair position, whole, next;
    const float* at;
};

// Mixes frames [first, frames) of one voice into sums and advances it.
// Returns the frame in which it reached the end of its clip, or -1.
template <int Kept, bool Counted>
int64_t mixVoice(voice& v, int64_t first, int64_t frames, Pair* sums) {
    const waveClip& clip = *v.Clip;
    const float* data = clip.Data.data();
    const int64_t count = clip.Frames();
    const double end = static_cast<double>(count);
    const int64_t channels = Kept > 0 ? Kept : clip.Channels;
    const double step = v.Step;
    const double gain = v.Gain;
    double position = v.Position;

    int64_t p = wholeFrames(position);
    // Only a clip of no frames is met past its end before a frame is mixed.
    if (p < 0 || p >= count) return first;
    double whole = static_cast<double>(p); // below the end, exact
    const float* at = data + p * channels;

    int64_t i = first;
    if constexpr (Counted) {
        // While the position stays below the last frame, the next frame is
        // the following one: no hold to test for.
        const double lastStart = end - 1.0;
        if (position < lastStart) {
            Reader<Kept> r(v, p);
            for (;;) {
                sums[i] += r.contribution();
                r.advance();
                ++i;
                if (r.inLastFrame()) break;
                if (i == frames) {
                    v.Position = r.now();
                    return -1;
                }
                r.countUp();
            }
            position = r.now();
            if (position >= end) {
                v.Position = position;
                return i - 1; // that frame's contribution stays
            }
            if (i == frames) {
                v.Position = position;
                return -1;
            }
            // Inside the last frame.
            p = count - 1;
            whole = lastStart;
            at = data + p * channels;
        }
    }

    int64_t finished = -1;
    for (;;) {
        const float* next = p + 1 < count ? at + channels : at; // the last frame is held
        const double t = position - whole;
        const Pair a = frameAt<Kept>(at);
        const Pair b = frameAt<Kept>(next);
        const Pair contribution = ((b - a) * t + a) * gain;
        position += step;
        sums[i] += contribution;
        if (position >= end) {
            finished = i; // this frame's contribution stays
            break;
        }
        if (++i == frames) break;
        if constexpr (Counted) {
            // The position moved forwards by at most a few frames and stays
            // below the end, where whole + 1 is exact: count up to it.
            while (position >= whole + 1.0) {
                whole += 1.0;
                ++p;
                at += channels;
            }
        } else {
            p = wholeFrames(position);
            if (p < 0 || p >= count) {
                finished = i;
                break;
            }
            whole = static_cast<double>(p);
            at = data + p * channels;
        }
    }
    v.Position = position;
    return finished;
}

template <int Kept> int64_t mixVoiceBy(voice& v, int64_t first, int64_t frames, Pair* sums) {
    if (v.Step >= 0 && v.Step <= kCountedStep) return mixVoice<Kept, true>(v, first, frames, sums);
    return mixVoice<Kept, false>(v, first, frames, sums);
}

int64_t mixAny(voice& v, int64_t first, int64_t frames, Pair* sums) {
    switch (v.Clip->Channels) {
    case 2:
        return mixVoiceBy<2>(v, first, frames, sums);
    case 1:
        return mixVoiceBy<1>(v, first, frames, sums);
    default:
        // A clip without channels has no frames and finishes at once.
        if (v.Clip->Channels <= 0) return mixVoiceBy<1>(v, first, frames, sums);
        return mixVoiceBy<0>(v, first, frames, sums);
    }
}

// A voice the pair loop can take: counted steps, one or two channels, and a
// position inside the clip before its last frame.
bool pairable(const voice& v) {
    const int64_t channels = v.Clip->Channels;
    return v.Step >= 0 && v.Step <= kCountedStep && (channels == 1 || channels == 2) &&
           v.Position >= 0 && v.Position < static_cast<double>(v.Clip->Frames()) - 1.0;
}

// Two pairable voices at once, the lower slot's value added first in every
// frame, until the frames run out or either voice reaches its last frame.
// Returns the number of frames mixed; each voice then goes on alone.
template <int K1, int K2> int64_t mixPairOf(voice& v1, voice& v2, int64_t frames, Pair* sums) {
    Reader<K1> r1(v1, wholeFrames(v1.Position));
    Reader<K2> r2(v2, wholeFrames(v2.Position));
    int64_t i = 0;
    for (;;) {
        const Pair c1 = r1.contribution();
        const Pair c2 = r2.contribution();
        r1.advance();
        r2.advance();
        sums[i] = (sums[i] + c1) + c2;
        ++i;
        if (i == frames || r1.inLastFrame() || r2.inLastFrame()) break;
        r1.countUp();
        r2.countUp();
    }
    v1.Position = r1.now();
    v2.Position = r2.now();
    return i;
}

int64_t mixPair(voice& v1, voice& v2, int64_t frames, Pair* sums) {
    const bool stereo1 = v1.Clip->Channels == 2, stereo2 = v2.Clip->Channels == 2;
    if (stereo1 && stereo2) return mixPairOf<2, 2>(v1, v2, frames, sums);
    if (stereo1) return mixPairOf<2, 1>(v1, v2, frames, sums);
    if (stereo2) return mixPairOf<1, 2>(v1, v2, frames, sums);
    return mixPairOf<1, 1>(v1, v2, frames, sums);
}

inline double clampSum(double x) {
    if (x < -1.0) x = -1.0;
    if (x > 0.999999999) x = 0.999999999;
    return x;
}

} // namespace

bool Mixer::process(const OutputBuffers& target, uintptr_t index,
                    platform::WakeChannel& wake) noexcept {
    applyCommands();
    const int64_t outputChannels = target.outputChannels;
    if (outputChannels <= 0) return false;

    const int64_t total = target.frames;
    std::array<Pair, kBlockFrames> sums;
    std::array<double, kBlockFrames> side;
    std::array<Finish, kVoiceSlots> finishes;
    std::array<int, kVoiceSlots> active;

    for (int64_t base = 0; base < total; base += kBlockFrames) {
        const int64_t frames = total - base < kBlockFrames ? total - base : kBlockFrames;
        for (int64_t i = 0; i < frames; ++i) sums[i] = Pair{0.0, 0.0};

        int finishCount = 0;
        // Slots are visited in order, so a stable insertion by frame gives
        // frame order with slot order inside a frame.
        auto finishAt = [&](int64_t frame, int slot) {
            if (frame < 0) return;
            int k = finishCount++;
            while (k > 0 && finishes[k - 1].frame > frame) {
                finishes[k] = finishes[k - 1];
                --k;
            }
            finishes[k] = Finish{frame, slot};
        };

        int count = 0;
        for (int s = 0; s < kVoiceSlots; ++s) {
            const voice* v = voices[s];
            if (v != nullptr && !v->Stopped && v->Clip != nullptr) active[count++] = s;
        }
        for (int k = 0; k < count;) {
            voice& v1 = *voices[active[k]];
            if (k + 1 < count && pairable(v1) && pairable(*voices[active[k + 1]])) {
                // Two voices share the loop for as long as both can; then
                // each finishes the block alone, the lower slot first.
                const int slots[2] = {active[k], active[k + 1]};
                const int64_t together = mixPair(v1, *voices[slots[1]], frames, sums.data());
                for (int slot : slots) {
                    voice& v = *voices[slot];
                    if (v.Position >= static_cast<double>(v.Clip->Frames()))
                        finishAt(together - 1, slot);
                    else if (together < frames)
                        finishAt(mixAny(v, together, frames, sums.data()), slot);
                }
                k += 2;
            } else {
                finishAt(mixAny(v1, 0, frames, sums.data()), active[k]);
                k += 1;
            }
        }
        for (int k = 0; k < finishCount; ++k) finish(finishes[k].slot, wake);

        for (int64_t k = 0; k < outputChannels; ++k) {
            // Inputs come first in the buffer table.
            const int64_t entry = target.inputChannels + k;
            if (entry < 0 || entry >= static_cast<int64_t>(target.entries)) continue;
            const asioBufferInfo& info = target.buffers[entry];
            void* out = reinterpret_cast<void*>(index == 1 ? info.Buffer1 : info.Buffer0);
            if (out == nullptr) continue;
            const int32_t code = target.sampleTypes[entry];
            const double* values = kSilence.data();
            if (k < 2) {
                for (int64_t i = 0; i < frames; ++i) side[i] = clampSum(sums[i][k]);
                values = side.data();
            }
            writeSamples(out, code, values, frames, base);
        }
    }

    return true;
}

} // namespace vh
