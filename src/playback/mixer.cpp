// The output pass, run by the buffer cycle on the driver's callback thread:
// every voice stepped through its clip with linear interpolation, summed per
// frame in slot order and written to the outputs' arrays. It takes no memory
// and no lock and does no I/O; only the wake signal leaves the thread.
//
// The loops run slot by slot over a block of frame sums rather than frame by
// frame over the slots: each frame's sum still receives its voices' values in
// slot order, so every sum is the same double, and the voices that reach the
// end of their clip are removed afterwards in frame order, slot order within
// a frame, as the frame-by-frame pass would have removed them. Left and right
// travel together as a pair of doubles; each side gets exactly the operations
// it would get alone. Where the processor has AVX2, runs of up to eight
// voices of one channel count are stepped together, two to a vector, under
// the same rule.
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The wide loops are built for any x86-64 target and chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VH_WIDE_MIXING 1
#endif

#include "playback/mixer.hpp"
#include "support/rounding.hpp"

namespace vh {

namespace {

// Left and right of one frame.
typedef double Pair __attribute__((vector_size(16)));
typedef float FloatPair __attribute__((vector_size(8)));

// Frames summed per block; the sums live on the callback thread's stack.
constexpr int64_t kBlockFrames = 1024;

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

// A clip's length in frames, without a division for the usual channel
// counts: the pass asks for it several times per voice.
inline int64_t framesOf(const waveClip& c) {
    if (c.Channels == 2) return static_cast<int64_t>(c.Data.size() / 2);
    if (c.Channels == 1) return static_cast<int64_t>(c.Data.size());
    return c.Frames();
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
          lastStart(static_cast<double>(framesOf(*v.Clip)) - 1.0), step(Pair{v.Step, v.Step}),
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
    const int64_t count = framesOf(clip);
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
    return v.Delay == 0 && v.Step >= 0 && v.Step <= kCountedStep &&
           (channels == 1 || channels == 2) && v.Position >= 0 &&
           v.Position < static_cast<double>(framesOf(*v.Clip)) - 1.0;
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

constexpr int kGroup = 8;

// A voice a wide group can take: pairable, with read positions that fit 32
// bits.
bool groupable(const voice& v) {
    return pairable(v) && framesOf(*v.Clip) <= INT32_MAX;
}

#if defined(VH_WIDE_MIXING)
// Whether this processor runs the AVX2 loops; decided once, before main.
const bool kWideAvailable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// 2 x Pairs groupable voices of Kept channels each, two to a 256-bit vector
// (the lower slot in the low half), frame by frame, until the frames run out
// or any of them reaches its last frame. Each lane gets the very operations
// the pair loop gives it, and every frame's sum receives the voices in slot
// order, so the sums are the same doubles. The integer part of the read
// position is taken by truncation: below the last frame the position is
// non-negative and below 2^31, where truncating gives the integer the pair
// loop counts up to, and needs no branch that the fractional steps would
// make unpredictable. Returns the number of frames mixed.
template <int Kept, int Pairs>
__attribute__((target("avx2"))) int64_t mixWideOf(voice* const* group, int64_t frames, Pair* sums) {
    __m128d position[Pairs], step[Pairs], lastStart[Pairs];
    __m256d gain[Pairs];
    const float* data[2 * Pairs];
    for (int q = 0; q < Pairs; ++q) {
        const voice& u = *group[2 * q];
        const voice& w = *group[2 * q + 1];
        position[q] = _mm_set_pd(w.Position, u.Position);
        step[q] = _mm_set_pd(w.Step, u.Step);
        lastStart[q] = _mm_set_pd(static_cast<double>(framesOf(*w.Clip)) - 1.0,
                                  static_cast<double>(framesOf(*u.Clip)) - 1.0);
        gain[q] = _mm256_set_pd(w.Gain, w.Gain, u.Gain, u.Gain);
        data[2 * q] = u.Clip->Data.data();
        data[2 * q + 1] = w.Clip->Data.data();
    }
    // Each voice's values go to its own row first, a chunk of frames at a
    // time; the rows are then added to the sums frame by frame in slot
    // order, two frames to a vector. The sums depend on nothing but the
    // rows, so the additions of many frames overlap.
    constexpr int64_t kChunk = 64;
    alignas(32) double rows[2 * Pairs][kChunk][2];
    int64_t i = 0;
    bool last = false;
    while (!last && i < frames) {
        const int64_t chunk = frames - i < kChunk ? frames - i : kChunk;
        int64_t m = 0;
        for (;;) {
            __m128d reached = _mm_setzero_pd();
            for (int q = 0; q < Pairs; ++q) {
                const __m128d x = position[q];
                const __m128i whole = _mm_cvttpd_epi32(x);
                const __m128d t = _mm_sub_pd(x, _mm_cvtepi32_pd(whole));
                const uint64_t both = static_cast<uint64_t>(_mm_cvtsi128_si64(whole));
                const int64_t p0 = static_cast<int32_t>(static_cast<uint32_t>(both));
                const int64_t p1 = static_cast<int32_t>(static_cast<uint32_t>(both >> 32));
                // Frames f and f + 1 of both voices: a holds each voice's
                // frame f, b its frame f + 1, both sides each.
                __m128 a, b;
                if constexpr (Kept == 2) {
                    const __m128 f0 = _mm_loadu_ps(data[2 * q] + 2 * p0);
                    const __m128 f1 = _mm_loadu_ps(data[2 * q + 1] + 2 * p1);
                    a = _mm_movelh_ps(f0, f1);
                    b = _mm_movehl_ps(f1, f0);
                } else {
                    const __m128 f0 = _mm_castsi128_ps(
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data[2 * q] + p0)));
                    const __m128 f1 = _mm_castsi128_ps(
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data[2 * q + 1] + p1)));
                    const __m128 both01 = _mm_unpacklo_ps(f0, f1); // a0 a1 b0 b1
                    a = _mm_shuffle_ps(both01, both01, _MM_SHUFFLE(1, 1, 0, 0));
                    b = _mm_shuffle_ps(both01, both01, _MM_SHUFFLE(3, 3, 2, 2));
                }
                const __m256d da = _mm256_cvtps_pd(a);
                const __m256d db = _mm256_cvtps_pd(b);
                const __m256d tt = _mm256_permute4x64_pd(_mm256_castpd128_pd256(t), 0x50);
                const __m256d c = _mm256_mul_pd(
                    _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(db, da), tt), da), gain[q]);
                _mm_store_pd(rows[2 * q][m], _mm256_castpd256_pd128(c));
                _mm_store_pd(rows[2 * q + 1][m], _mm256_extractf128_pd(c, 1));
                position[q] = _mm_add_pd(x, step[q]);
                reached = _mm_or_pd(reached, _mm_cmpge_pd(position[q], lastStart[q]));
            }
            ++m;
            if (_mm_movemask_pd(reached) != 0) {
                last = true;
                break;
            }
            if (m == chunk) break;
        }
        double* out = reinterpret_cast<double*>(sums + i);
        int64_t f = 0;
        for (; f + 2 <= m; f += 2) {
            __m256d sum = _mm256_loadu_pd(out + 2 * f);
            for (int v = 0; v < 2 * Pairs; ++v)
                sum = _mm256_add_pd(sum, _mm256_load_pd(rows[v][f]));
            _mm256_storeu_pd(out + 2 * f, sum);
        }
        if (f < m) {
            __m128d sum = _mm_load_pd(out + 2 * f);
            for (int v = 0; v < 2 * Pairs; ++v) sum = _mm_add_pd(sum, _mm_load_pd(rows[v][f]));
            _mm_store_pd(out + 2 * f, sum);
        }
        i += m;
    }
    for (int q = 0; q < Pairs; ++q) {
        _mm_storel_pd(&group[2 * q]->Position, position[q]);
        _mm_storeh_pd(&group[2 * q + 1]->Position, position[q]);
    }
    return i;
}

template <int Kept> int64_t mixWideBy(voice* const* group, int n, int64_t frames, Pair* sums) {
    switch (n / 2) {
    case 1:
        return mixWideOf<Kept, 1>(group, frames, sums);
    case 2:
        return mixWideOf<Kept, 2>(group, frames, sums);
    case 3:
        return mixWideOf<Kept, 3>(group, frames, sums);
    default:
        return mixWideOf<Kept, kGroup / 2>(group, frames, sums);
    }
}

// n voices (an even number up to kGroup) of one and the same channel count,
// 1 or 2.
int64_t mixWide(voice* const* group, int n, int64_t frames, Pair* sums) {
    if (group[0]->Clip->Channels == 2) return mixWideBy<2>(group, n, frames, sums);
    return mixWideBy<1>(group, n, frames, sums);
}
#else
constexpr bool kWideAvailable = false;
int64_t mixWide(voice* const*, int, int64_t, Pair*) {
    return 0;
}
#endif

std::atomic<bool> wideAllowed{true};

// The voices that reached their end in a block, in frame order and slot
// order within a frame, the order the frame-by-frame pass ends them in.
class FinishOrder {
  public:
    // Slots are visited in order, so a stable insertion by frame gives
    // frame order with slot order inside a frame. A negative frame: the
    // voice did not end.
    void add(int64_t frame, int slot) {
        if (frame < 0) return;
        int k = count_++;
        while (k > 0 && list_[k - 1].frame > frame) {
            list_[k] = list_[k - 1];
            --k;
        }
        list_[k] = Finish{frame, slot};
    }
    const Finish* begin() const { return list_.data(); }
    const Finish* end() const { return list_.data() + count_; }

  private:
    std::array<Finish, kVoiceSlots> list_;
    int count_ = 0;
};

// The slots holding a voice with a clip, in slot order; returns how many.
int soundingSlots(const std::array<voice*, kVoiceSlots>& voices,
                  std::array<int, kVoiceSlots>& slots) {
    int count = 0;
    for (int s = 0; s < kVoiceSlots; ++s) {
        const voice* v = voices[s];
        if (v != nullptr && v->Clip != nullptr) slots[count++] = s;
    }
    return count;
}

// Mixes the voices of these slots into the block's sums, `frames` long, as
// wide groups, pairs or alone, each voice's values reaching every sum in
// slot order; notes in ends the voices that reached the end of their clip.
void mixBlock(const std::array<voice*, kVoiceSlots>& voices, const int* slots, int count,
              int64_t frames, Pair* sums, FinishOrder& ends) {
    // Once a group stops, each of its voices finishes the block alone, in
    // slot order.
    auto finishGroup = [&](voice* const* group, int n, int64_t together, const int* at) {
        for (int j = 0; j < n; ++j) {
            voice& v = *group[j];
            if (v.Position >= static_cast<double>(framesOf(*v.Clip)))
                ends.add(together - 1, at[j]);
            else if (together < frames)
                ends.add(mixAny(v, together, frames, sums), at[j]);
        }
    };
    const bool wide = wideMixing();
    for (int k = 0; k < count;) {
        voice& v1 = *voices[slots[k]];
        int n = 0;
        voice* group[kGroup];
        if (wide && groupable(v1)) {
            while (n < kGroup && k + n < count && groupable(*voices[slots[k + n]]) &&
                   voices[slots[k + n]]->Clip->Channels == v1.Clip->Channels) {
                group[n] = voices[slots[k + n]];
                ++n;
            }
            n -= n % 2; // the wide loops take voices two by two
        }
        if (n >= 2) {
            const int64_t together = mixWide(group, n, frames, sums);
            finishGroup(group, n, together, &slots[k]);
            k += n;
        } else if (k + 1 < count && pairable(v1) && pairable(*voices[slots[k + 1]])) {
            // Two voices share the loop for as long as both can.
            group[0] = &v1;
            group[1] = voices[slots[k + 1]];
            const int64_t together = mixPair(v1, *group[1], frames, sums);
            finishGroup(group, 2, together, &slots[k]);
            k += 2;
        } else if (v1.Delay >= frames) {
            // A scheduled start beyond this block.
            v1.Delay -= frames;
            k += 1;
        } else {
            const int64_t from = v1.Delay;
            v1.Delay = 0;
            ends.add(mixAny(v1, from, frames, sums), slots[k]);
            k += 1;
        }
    }
}

// Stores the block's sums at frames base .. base + frames - 1 of the
// outputs: left and right in the first two, silence in the others.
void writeBlock(const Pair* sums, const OutputFrames& out, int64_t base, int64_t frames) {
    for (int64_t k = 0; k < out.count; ++k) {
        double* to = out.channels[k] + base;
        if (k < 2) {
            for (int64_t i = 0; i < frames; ++i) to[i] = sums[i][k];
        } else {
            for (int64_t i = 0; i < frames; ++i) to[i] = 0.0;
        }
    }
}

} // namespace

void setWideMixing(bool allowed) noexcept {
    wideAllowed.store(allowed, std::memory_order_relaxed);
}

bool wideMixing() noexcept {
    return kWideAvailable && wideAllowed.load(std::memory_order_relaxed);
}

bool Mixer::process(const Pass& pass, const OutputFrames& out,
                    platform::WakeChannel& wake) noexcept {
    passFirst_ = pass.firstFrame;
    passFrames_ = pass.frames;
    // A PLAY's voice takes its slot before the bound voices of this buffer.
    applyCommands();
    startBoundVoices(pass);
    if (out.count <= 0) return false;
    mix(out, wake);
    return true;
}

void Mixer::mix(const OutputFrames& out, platform::WakeChannel& wake) noexcept {
    std::array<Pair, kBlockFrames> sums;
    std::array<int, kVoiceSlots> slots;
    for (int64_t base = 0; base < out.frames; base += kBlockFrames) {
        const int64_t frames = out.frames - base < kBlockFrames ? out.frames - base : kBlockFrames;
        for (int64_t i = 0; i < frames; ++i) sums[i] = Pair{0.0, 0.0};
        FinishOrder ends;
        mixBlock(voices_, slots.data(), soundingSlots(voices_, slots), frames, sums.data(), ends);
        for (const Finish& f : ends) finish(f.slot, passFirst_ + base + f.frame + 1, wake);
        writeBlock(sums.data(), out, base, frames);
    }
}

} // namespace vh
