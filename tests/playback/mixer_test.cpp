// The output pass: interpolation, stepping, gains, clamping, output routing
// and the removal of finished voices, checked value by value and against a
// frame-by-frame, slot-by-slot reference pass.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "mixer_fixture.hpp"
#include "scratch_dir.hpp"
#include "support/rounding.hpp"

namespace vh {
namespace {

using testing::MixerFixture;
using testing::numbered;

// The output pass as literally defined: frame by frame, and within a frame
// slot by slot, finishing voices the moment they run out.
class ReferencePass {
  public:
    // A playing clip as plain data: position is a fractional frame index into the clip, step is
    // how far it moves per output frame. The clip is borrowed, so it must outlive the pass.
    struct Voice {
        std::string id;
        const waveClip* clip;
        double position;
        double step;
        double gain;
    };

    // Replaces whatever the slot holds without noting the old id in done; a displaced voice is not
    // a finished one.
    void put(int slot, Voice v) { slots_[slot] = std::move(v); }
    // The pointer reaches into slots_, so callers can change a gain in place; it is stale once the
    // voice finishes, is removed or is replaced.
    Voice* at(int slot) { return slots_[slot] ? &*slots_[slot] : nullptr; }
    void remove(int slot) { slots_[slot].reset(); }
    bool holds(int slot) const { return slots_[slot].has_value(); }

    // Sizes both vectors to the frame count and overwrites them, but appends to done, so the
    // caller clears done between passes. With frames as the outer loop and slots as the inner one,
    // done comes out ordered by frame, then by slot.
    void run(int64_t frames, std::vector<double>& left, std::vector<double>& right) {
        left.assign(frames, 0);
        right.assign(frames, 0);
        for (int64_t i = 0; i < frames; ++i) {
            double l = 0, r = 0;
            // Slots are added in index order. Floating-point sums depend on that order, and the
            // tests compare without tolerance.
            for (auto& slot : slots_) {
                if (!slot) continue;
                Voice& v = *slot;
                const int64_t count = v.clip->Frames();
                const int64_t channels = v.clip->Channels;
                // Data is interleaved: frame f, channel c sits at f * channels + c. Samples widen
                // from float to double here, before any arithmetic.
                auto sample = [&](int64_t f, int64_t c) {
                    return static_cast<double>(v.clip->Data[f * channels + c]);
                };
                // trunc has already made the value whole, so the rounding conversion cannot move
                // it up: 2.75 gives frame 2, not 3.
                const int64_t p = roundToInt64(std::trunc(v.position));
                // Tested before any sample is read, so a clip with no frames ends here (0 >= 0)
                // without indexing its empty data.
                if (p >= count) {
                    done.push_back(v.id);
                    slot.reset();
                    continue;
                }
                // The last frame is its own neighbour. In a 4-frame clip at 3.5, p and q are both
                // 3, the difference is 0 and frame 3 is held instead of reading past the end.
                const int64_t q = p + 1 < count ? p + 1 : p;
                const double t = v.position - static_cast<double>(p);
                const double a0 = sample(p, 0), a1 = sample(q, 0);
                // A mono clip feeds the same two samples to the right side; channels after the
                // second are ignored.
                const double b0 = channels >= 2 ? sample(p, 1) : a0;
                const double b1 = channels >= 2 ? sample(q, 1) : a1;
                // Difference, times fraction, plus base, then gain: this exact order is the
                // definition. An algebraically equal form may round differently in the last bit
                // and fail the exact comparisons.
                const double lc = ((a1 - a0) * t + a0) * v.gain;
                const double rc = ((b1 - b0) * t + b0) * v.gain;
                // Position grows by repeated addition, not as frame number times step, so the
                // rounding error that builds up is part of the expected result and can decide in
                // which frame a voice ends.
                v.position = v.position + v.step;
                l += lc;
                r += rc;
                // Checked again after the step, so a voice is reported in the frame of its last
                // sound. Five frames at step 1 reach position 5 in frame 4 and end there, not at
                // the start of frame 5.
                if (v.position >= static_cast<double>(count)) {
                    done.push_back(v.id);
                    slot.reset();
                }
            }
            // The clamp acts on the finished sum, not on each voice, so voices that overshoot may
            // still cancel each other. The upper limit lies just below 1, the lower is exactly -1.
            left[i] = l < -1 ? -1 : l > 0.999999999 ? 0.999999999 : l;
            right[i] = r < -1 ? -1 : r > 0.999999999 ? 0.999999999 : r;
        }
    }

    // Ids in the order their voices ran out, repeats included; it grows over successive runs until
    // the caller empties it.
    std::vector<std::string> done;

  private:
    // The index is the mixer's slot number, which lets the tests compare occupancy slot by slot.
    std::array<std::optional<Voice>, kVoiceSlots> slots_;
};

TEST_F(MixerFixture, WorkedExampleStepOne) {
    open(8);
    const waveClip* c = clip({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 1);
    place(3, "kick", c);
    BufferCycleTestView::output(h.cycle, 0);
    // The literals stay float and widen to double just as the clip's samples do; a plain 0.1 is a
    // different double and would not compare equal.
    const std::vector<double> expected = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0, 0, 0};
    EXPECT_EQ(outputs(0), expected);
    EXPECT_EQ(outputs(1), expected); // mono feeds both sides
    EXPECT_EQ(MixerTestView::slot(h.mixer, 3), nullptr);
    EXPECT_EQ(takeDone(), std::vector<std::string>{"kick"});
}

// Position reaches 4 after frame 3, so the end belongs to this buffer; a check made only before
// reading would report it one buffer late.
TEST_F(MixerFixture, ClipOfExactlyOneBufferFinishesInThatBuffer) {
    open(4);
    place(0, "a", clip({0.5f, 0.5f, 0.5f, 0.5f}, 1));
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(MixerTestView::slot(h.mixer, 0), nullptr);
    EXPECT_EQ(takeDone(), std::vector<std::string>{"a"});
}

TEST_F(MixerFixture, HalfStepInterpolatesAndHoldsTheLastFrame) {
    open(8);
    // At 0.5 the value is (0.75 - 0) x 0.5 = 0.375, and at 2.5 it is (-0.5 - 0.25) x 0.5 + 0.25 =
    // -0.125. The samples and the step are exact in binary, so equality can be asked for.
    place(0, "v", clip({0.0f, 0.75f, 0.25f, -0.5f}, 1), 0.5);
    BufferCycleTestView::output(h.cycle, 0);
    // Positions 0, 0.5, 1, ... 3.5: the last two both give frame 3.
    EXPECT_EQ(outputs(0), (std::vector<double>{0, 0.375, 0.75, 0.5, 0.25, -0.125, -0.5, -0.5}));
    EXPECT_EQ(takeDone(), std::vector<std::string>{"v"});
}

TEST_F(MixerFixture, StereoClipKeepsItsSidesAndGainsScaleThem) {
    open(3);
    // Two frames, (0.5, -0.25) and (0.25, 0.125), times -2 give -1 and -0.5 on the left, 0.5 and
    // -0.25 on the right. The -1 lands exactly on the lower limit and passes unchanged.
    place(0, "st", clip({0.5f, -0.25f, 0.25f, 0.125f}, 2), 1.0, -2.0);
    place(1, "silent", clip({0.9f, 0.9f, 0.9f}, 1), 1.0, 0.0);
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(outputs(0), (std::vector<double>{-1.0, -0.5, 0}));
    EXPECT_EQ(outputs(1), (std::vector<double>{0.5, -0.25, 0}));
    // Silent voices advance and finish like any other.
    EXPECT_EQ(takeDone(), (std::vector<std::string>{"st", "silent"}));
}

TEST_F(MixerFixture, SumsAreClampedBeforeWriting) {
    open(2);
    place(0, "a", clip({0.75f, -0.75f}, 1));
    place(1, "b", clip({0.75f, -0.75f}, 1));
    BufferCycleTestView::output(h.cycle, 0);
    // The raw sums are 1.5 and -1.5, so both limits are hit.
    EXPECT_EQ(outputs(0), (std::vector<double>{0.999999999, -1.0}));

    // The clamp holds for integer outputs too: 0.999999999 x (2^31 - 1).
    open(2, 2, 0, Int32LSB);
    place(0, "a", clip({0.75f, -0.75f}, 1));
    place(1, "b", clip({0.75f, -0.75f}, 1));
    BufferCycleTestView::output(h.cycle, 0);
    const auto* words = reinterpret_cast<const int32_t*>(table().buffers[0].Buffer0);
    // 0.999999999 x 2147483647 is about 2147483644.85, which rounds to 2147483645. On the negative
    // side -1 scales to -2147483647, one short of the smallest 32-bit value.
    EXPECT_EQ(words[0], 2147483645);
    EXPECT_EQ(words[1], -2147483647);
}

TEST_F(MixerFixture, OutputsBeyondTheSecondGetSilenceAndInputsStayUntouched) {
    open(2, 4, 2);
    place(0, "a", clip({0.5f, 0.25f, 0.5f, 0.25f}, 2));
    BufferCycleTestView::output(h.cycle, 1);
    EXPECT_EQ(outputs(0, 1), (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(outputs(1, 1), (std::vector<double>{0.25, 0.25}));
    EXPECT_EQ(outputs(2, 1), (std::vector<double>{0, 0}));
    EXPECT_EQ(outputs(3, 1), (std::vector<double>{0, 0}));
    // Half 0 and the inputs were not written.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out(k, 0, 0), kUntouched);
    // Storage holds the inputs ahead of the outputs, so with two inputs open the first two entries
    // must still carry the fill value.
    for (const auto& input : {storage[0], storage[1]})
        for (double x : input) EXPECT_EQ(x, kUntouched);
}

TEST_F(MixerFixture, NullOutputPointerIsSkipped) {
    open(2);
    // Clears the left side's address for half 0. The right side must still be written, and the
    // voice must still run to its end.
    table().buffers[0].Buffer0 = 0;
    place(0, "a", clip({0.5f, 0.5f}, 1));
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(outputs(1), (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(takeDone(), std::vector<std::string>{"a"}); // the voice still advanced
}

TEST_F(MixerFixture, ZeroFrameClipFinishesInTheFirstFrame) {
    open(4);
    place(0, "empty", clip({}, 2));
    // Shares the pass with the empty clip to show that ending slot 0 in frame 0 does not cost slot
    // 1 its first sample.
    place(1, "long", clip(std::vector<float>(100, 0.25f), 1));
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(outputs(0), (std::vector<double>{0.25, 0.25, 0.25, 0.25}));
    EXPECT_EQ(takeDone(), std::vector<std::string>{"empty"});
    EXPECT_EQ(MixerTestView::slot(h.mixer, 0), nullptr);
    EXPECT_NE(MixerTestView::slot(h.mixer, 1), nullptr);
}

// Slot 5 covers 6 frames at step 2, passing 2, 4 and 6, so it ends in frame 2 together with slot
// 1. Ties go to the lower slot: 2 before 9 in frame 0, 1 before 5 in frame 2.
TEST_F(MixerFixture, FinishingOrderIsFrameThenSlot) {
    open(8);
    place(0, "slot0-frame5", clip(std::vector<float>(6, 0.0f), 1));
    place(1, "slot1-frame2", clip(std::vector<float>(3, 0.0f), 1));
    place(2, "slot2-frame0", clip({}, 1));
    place(5, "slot5-frame2", clip(std::vector<float>(6, 0.0f), 1), 2.0);
    place(9, "slot9-frame0", clip({0.0f}, 1));
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(takeDone(), (std::vector<std::string>{"slot2-frame0", "slot9-frame0", "slot1-frame2",
                                                    "slot5-frame2", "slot0-frame5"}));
}

// A null clip has no length to run out of, so the voice neither moves nor counts as finished, and
// it adds silence.
TEST_F(MixerFixture, VoicesWithoutClipAreSkipped) {
    open(2);
    voice* v = place(1, "noclip", nullptr);
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(outputs(0), (std::vector<double>{0, 0}));
    EXPECT_TRUE(takeDone().empty());
    EXPECT_EQ(v->Position, 0);
}

TEST_F(MixerFixture, NoOutputChannelsMeansNoProgress) {
    open(4, 0);
    // A one-frame clip would end in any pass that advanced voices, so a position still at 0 shows
    // that the pass did nothing.
    voice* v = place(0, "a", clip({0.5f}, 1));
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(v->Position, 0);
    EXPECT_EQ(MixerTestView::slot(h.mixer, 0), v);
    EXPECT_TRUE(takeDone().empty());
}

struct PassCase {
    const char* name;
    int64_t frames;
    int passes;
};

// GoogleTest finds this overload by argument lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const PassCase& c, std::ostream* os) {
    *os << c.name;
}

class MixerAgainstReference : public MixerFixture,
                              public ::testing::WithParamInterface<PassCase> {};

// Random voices, steps, gains and clip lengths, added and stopped between
// passes: every written value and the order of the finished ids must be
// those of the frame-by-frame pass.
TEST_P(MixerAgainstReference, SameValuesAndFinishingOrder) {
    const PassCase& pc = GetParam();
    open(pc.frames);
    // A fixed seed makes a failure repeatable. The standard leaves the distributions' algorithm
    // open, so values may differ between libraries; that does no harm, as both passes get the same
    // drawn numbers.
    std::mt19937 rng(77);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    // Every usual rate ratio, a stuck voice (step 0) and one too fast to count.
    const double steps[] = {1.0,  0.5, 44100.0 / 48000.0, 96000.0 / 48000.0, 22050.0 / 48000.0,
                            0.25, 3.3, 1.0000001,         8000.0 / 48000.0,  192000.0 / 44100.0,
                            20.0, 0.0};
    for (int k = 0; k < 40; ++k) {
        // Mostly mono and stereo, as loaded; now and then a wider clip.
        const int64_t channels = k % 10 == 9 ? 3 : 1 + static_cast<int64_t>(rng() % 2);
        // Lengths run from 0 to 399 frames, and one in four is ten times longer, up to 3990. Empty
        // clips, several ends in one buffer and voices lasting many buffers all become possible.
        const int64_t frames = static_cast<int64_t>(rng() % 400) * (rng() % 4 == 0 ? 10 : 1);
        std::vector<float> data(static_cast<size_t>(frames * channels));
        for (float& x : data) x = static_cast<float>(uniform(-1, 1));
        clip(std::move(data), channels);
    }

    ReferencePass ref;
    int serial = 0;
    for (int pass = 0; pass < pc.passes; ++pass) {
        for (int s = 0; s < kVoiceSlots; ++s) {
            const bool held = MixerTestView::slot(h.mixer, s) != nullptr;
            // Occupancy is compared before this round's changes, so a voice that ended too early
            // or too late is caught here, before the two tables drift apart.
            ASSERT_EQ(held, ref.holds(s)) << "slot " << s << " pass " << pass;
            if (!held && rng() % 3 == 0) {
                const waveClip* c = clips[rng() % clips.size()].get();
                const double step = steps[rng() % std::size(steps)];
                const double gain = uniform(-1.5, 1.5);
                // With just 23 names in rotation, several voices can hold the same id at once;
                // finished ids must then match as a sequence, not as a set.
                const std::string id = numbered("v", serial++ % 23); // ids repeat
                place(s, id, c, step, gain);
                ref.put(s, {id, c, 0.0, step, gain});
            } else if (held && rng() % 17 == 0) {
                // Empties the slot directly instead of queueing a stop. Neither side reports an id
                // for it.
                MixerTestView::empty(h.mixer, s);
                ref.remove(s);
            }
        }
        std::vector<double> left, right;
        ref.run(pc.frames, left, right);
        // The half alternates from pass to pass, as with a double-buffered driver.
        BufferCycleTestView::output(h.cycle, static_cast<uintptr_t>(pass % 2));
        // Plain equality with no tolerance: one differing bit in a sum fails, though 0.0 and -0.0
        // compare equal. The byte comparison in MixerBitExact is stricter there.
        ASSERT_EQ(outputs(0, pass % 2), left) << "pass " << pass;
        ASSERT_EQ(outputs(1, pass % 2), right) << "pass " << pass;
        ASSERT_EQ(takeDone(), ref.done) << "pass " << pass;
        // Emptied after each comparison because run only appends.
        ref.done.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MixerAgainstReference,
                         ::testing::Values(PassCase{"buffer_64", 64, 60},
                                           PassCase{"buffer_1", 1, 300},
                                           PassCase{"buffer_1000", 1000, 12},
                                           // Larger than one block of sums.
                                           PassCase{"buffer_2500", 2500, 6}),
                         [](const ::testing::TestParamInfo<PassCase>& info) {
                             // GoogleTest builds the test's name from this string, so each case
                             // name must be unique and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The voices count is of those that sound; the test may start two more and stop them again to
// leave gaps.
struct ExactCase {
    const char* name;
    int voices;
    double step;
    int layout; // 1: all mono, 2: all stereo, 0: mono and stereo alternating
};

void PrintTo(const ExactCase& c, std::ostream* os) {
    *os << c.name;
}

class MixerBitExact : public MixerFixture, public ::testing::WithParamInterface<ExactCase> {};

// Voices started and re-gained through the command queue, at their own
// places in clips of their own lengths (several ending inside a buffer, one
// in its very first frame), over buffers of 64 and then 61 frames: for every
// output sample type the bytes written must be the frame-by-frame pass's
// sums stored one sample at a time.
TEST_P(MixerBitExact, EveryFormatGetsTheFrameByFrameSums) {
    const ExactCase& ec = GetParam();
    const int32_t codes[] = {Int16MSB,   Int24MSB,   Int32MSB,   Int16LSB,   Int24LSB,
                             Int32LSB,   Float32LSB, Float64LSB, Int32LSB16, Int32LSB18,
                             Int32LSB20, Int32LSB24, 99};
    std::mt19937 rng(5);
    // Six passes cover 3 x 64 + 3 x 61 = 375 output frames. A short clip has 20 + 37 x (k % 7)
    // frames: 131 for k = 3, 57 for k = 8.
    for (int k = 0; k < ec.voices; ++k) {
        const int64_t channels = ec.layout != 0 ? ec.layout : 1 + k % 2;
        // Most clips outlast the passes; every fifth ends within them.
        const int64_t frames = k % 5 == 3 ? 20 + 37 * (k % 7) : 3000 + 131 * k;
        std::vector<float> data(static_cast<size_t>(frames * channels));
        for (float& x : data) x = std::uniform_real_distribution<float>(-0.9f, 0.9f)(rng);
        clip(std::move(data), channels);
    }

    // Where the processor has AVX2, both the wide loops and the portable ones.
    for (int run = 0; run < 2 * static_cast<int>(std::size(codes)); ++run) {
        // Each code takes two consecutive runs, first with wide mixing on, then off.
        const int32_t code = codes[run / 2];
        setWideMixing(run % 2 == 0);
        SCOPED_TRACE(::testing::Message() << "code " << code << (run % 2 == 0 ? " wide" : ""));
        // Starts the run with no voices left from the last one, so that voice k can land in slot
        // k.
        h.mixer.clear();
        ReferencePass ref;
        // Two voices more than asked, the second and the fifth stopped before
        // the first pass, leave holes in the slot order (none for a single
        // voice or a full table).
        const int extra = ec.voices > 1 && ec.voices + 2 <= kVoiceSlots ? 2 : 0;
        // For seven voices nine are started, and stopping 1 and 4 leaves slots 0, 2, 3, 5, 6, 7
        // and 8 sounding. With 64 voices two more would not fit, so there are no gaps.
        auto hole = [&](int k) { return extra > 0 && (k == 1 || k == 4); };
        for (int k = 0, c = 0; k < ec.voices + extra; ++k) {
            // c advances only for voices that stay, so these use clips 0 to voices - 1 in turn.
            // The ones to be stopped borrow clip 0, as they are not meant to sound.
            const waveClip* w = hole(k) ? clips[0].get() : clips[static_cast<size_t>(c++)].get();
            const double gain = 0.05 + 0.01 * k;
            h.mixer.start(numbered("v", k), w, ec.step, gain);
            // One voice starts in its clip's last frame and ends in the first.
            const double offset = c == 3 ? static_cast<double>(w->Frames()) - 0.5 : 0.37 * k;
            // c has already been advanced, so c == 3 means the third sounding voice, on clip 2.
            // That clip has 3000 + 131 x 2 = 3262 frames: the voice starts at 3261.5, and each
            // step used here exceeds 0.5, so one frame takes it past the end.
            if (!hole(k)) ref.put(k, {numbered("v", k), w, offset, ec.step, gain});
        }
        for (int k = 0; k < ec.voices + extra; ++k)
            if (hole(k)) h.mixer.stop(numbered("v", k));
        MixerTestView::applyCommands(h.mixer);
        for (int k = 0; k < ec.voices + extra; ++k) {
            ASSERT_EQ(MixerTestView::slot(h.mixer, k) != nullptr, !hole(k)) << "slot " << k;
            // start takes no position, so it is set by hand. This has to follow applyCommands,
            // because until then the slot holds no voice to set.
            if (!hole(k)) MixerTestView::slot(h.mixer, k)->Position = ref.at(k)->position;
        }

        for (int pass = 0; pass < 6; ++pass) {
            const int64_t frames = pass < 3 ? 64 : 61;
            // Reopening changes the buffers, not the voices: the reference keeps its positions
            // from pass 2 to pass 3, and the mixer has to do the same.
            if (pass == 0 || pass == 3) open(frames, 2, 0, code);
            if (pass == 2 || pass == 4) {
                // New gains act from the next pass, in every voice that has one.
                for (int s = 0; s < kVoiceSlots; s += 3) {
                    if (ReferencePass::Voice* v = ref.at(s)) {
                        // A different gain by slot and pass, zero or negative: slot 3 in pass 2
                        // gets -0.21 - 0.04 = -0.25. The reference changes at once and the mixer
                        // when it takes its commands, both ahead of the pass's first frame.
                        v->gain = -0.07 * (s % 4) - 0.02 * pass;
                        h.mixer.setGain(v->id, v->gain);
                    }
                }
            }
            std::vector<double> left, right;
            ref.run(frames, left, right);
            const int half = pass % 2;
            std::vector<std::vector<uint8_t>> expected;
            for (int side = 0; side < 2; ++side) {
                // The bytes are copied before the mixer runs, and the reference's samples are
                // written over the copy. Narrow formats fill just part of the 8 bytes per frame,
                // 128 of 512 for 64 frames of 16 bits, so a write past the samples shows up too.
                const auto* before =
                    reinterpret_cast<const uint8_t*>(&storage[side][half * frames]);
                expected.emplace_back(before, before + 8 * frames);
                for (int64_t i = 0; i < frames; ++i)
                    writeSample(expected.back().data(), i, code, (side == 0 ? left : right)[i]);
            }
            BufferCycleTestView::output(h.cycle, static_cast<uintptr_t>(half));
            for (int side = 0; side < 2; ++side) {
                const auto* written =
                    reinterpret_cast<const uint8_t*>(&storage[side][half * frames]);
                ASSERT_EQ(std::vector<uint8_t>(written, written + 8 * frames), expected[side])
                    << "pass " << pass << " side " << side;
            }
            ASSERT_EQ(takeDone(), ref.done) << "pass " << pass;
            ref.done.clear();
        }
    }
    // The last run switched wide mixing off, and the setting lives outside the fixture, so it is
    // put back for the tests that follow.
    setWideMixing(true);
}

INSTANTIATE_TEST_SUITE_P(Table, MixerBitExact,
                         ::testing::Values(ExactCase{"one_mono_step1", 1, 1.0, 1},
                                           ExactCase{"one_stereo_44k1", 1, 44100.0 / 48000.0, 2},
                                           ExactCase{"seven_mixed_step1", 7, 1.0, 0},
                                           ExactCase{"seven_stereo_44k1", 7, 44100.0 / 48000.0, 2},
                                           ExactCase{"seven_mono_1_0884", 7, 1.0884, 1},
                                           ExactCase{"seven_mixed_odd", 7, 0.7316931, 0},
                                           ExactCase{"full_stereo_44k1", 64, 44100.0 / 48000.0, 2},
                                           ExactCase{"full_mono_44k1", 64, 44100.0 / 48000.0, 1},
                                           ExactCase{"full_mixed_1_0884", 64, 1.0884, 0},
                                           ExactCase{"full_stereo_step1", 64, 1.0, 2},
                                           ExactCase{"full_mixed_odd", 64, 1.4142135, 0}),
                         [](const ::testing::TestParamInfo<ExactCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace vh
