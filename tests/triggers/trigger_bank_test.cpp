// The trigger bank on its own, without an engine or a driver: tables handed
// over by publish, detector passes over plain input arrays, edges read back
// from the rings as the report thread reads them, and tables retired without
// the pass ever freeing one.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "common/counting_allocator.hpp"
#include "engine/sample_codec.hpp"
#include "platform/platform.hpp"
#include "support/rounding.hpp"
#include "triggers/trigger_bank.hpp"

namespace vh {
namespace {

constexpr int64_t kFrames = 64;
constexpr int64_t kRate = 48000;

// Two inputs of Int32LSB words, both halves, converted to doubles for each
// pass as the buffer cycle converts them, and the view a pass reads.
class BankRig {
  public:
    BankRig() {
        for (int c = 0; c < 2; ++c) {
            for (auto& half : words_[c]) half.assign(kFrames, 0);
            samples_[c].assign(kFrames, 0.0);
            arrays_[c] = samples_[c].data();
        }
        in_.channels = arrays_;
        in_.count = 2;
        in_.frames = kFrames;
        in_.sampleRate = kRate;
    }

    // A trigger at the table's next position watching driver input `input`
    // (1 or 2), its filter set up as TRIGGERS sets it.
    static trigger watching(int64_t input) {
        trigger t;
        t.Number = input;
        t.InputChannel = input;
        t.Filter.setup(kRate, t.LowHz, t.HighHz);
        return t;
    }

    // Fills input c (0 or 1), both halves, with a 1 kHz sine of this
    // amplitude (0: silence).
    void signal(int c, double amplitude) {
        for (int half = 0; half < 2; ++half)
            for (int64_t j = 0; j < kFrames; ++j) {
                const double t = static_cast<double>(half * kFrames + j) / kRate;
                words_[c][half][static_cast<size_t>(j)] =
                    roundToInt32(amplitude * std::sin(6.283185307179586 * 1000 * t) * 2147483647.0);
            }
    }

    void pass() {
        for (int c = 0; c < 2; ++c)
            readSamples(words_[c][half_].data(), Int32LSB, samples_[c].data(), kFrames);
        bank.beginPass();
        bank.detect(in_, wake);
        half_ ^= 1;
    }

    // Every edge waiting at position i (0-based), oldest first, taken as the
    // report thread takes them.
    std::vector<Edge> take(int i) {
        std::vector<Edge> out;
        auto ring = bank.results().edges(i);
        while (const Edge* e = ring.front()) {
            out.push_back(*e);
            ring.pop();
        }
        return out;
    }

    TriggerBank bank;
    platform::WakeChannel wake;

  private:
    std::vector<int32_t> words_[2][2];
    std::vector<double> samples_[2];
    const double* arrays_[2]{};
    InputFrames in_;
    size_t half_ = 0;
};

std::vector<int32_t> codes(const std::vector<Edge>& edges) {
    std::vector<int32_t> out;
    for (const Edge& e : edges) out.push_back(e.code);
    return out;
}

TEST(TriggerBank, EachPositionsEdgesComeOutOfItsRingInOrderWithTheirLevels) {
    BankRig r;
    r.bank.publish({BankRig::watching(1), BankRig::watching(2)});
    r.bank.prepare(kRate);

    r.signal(0, 0.5); // a hit on input 1 only
    r.pass();
    const int32_t onsetLevel = r.bank.hits()[0];
    EXPECT_GT(onsetLevel, 0);
    EXPECT_EQ(r.bank.hits()[1], -1);
    EXPECT_TRUE(r.wake.tryTake());

    r.signal(0, 0); // it rings down and releases
    int passes = 0;
    while (r.bank.results().on(0) != 0 && passes < 100) {
        r.pass();
        ++passes;
    }
    ASSERT_LT(passes, 100);
    r.signal(1, 0.5); // then a hit on input 2
    r.pass();

    // Nothing was read in between: every edge still waits, in order.
    const std::vector<Edge> first = r.take(0);
    EXPECT_EQ(codes(first), (std::vector<int32_t>{EdgeOnset, EdgeRelease}));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].level, onsetLevel);
    EXPECT_EQ(codes(r.take(1)), std::vector<int32_t>{EdgeOnset});
    for (int i = 2; i < kTriggerSlots; ++i) EXPECT_TRUE(r.take(i).empty()) << i;
}

// A driver restart (START again, prepare) leaves a gap of real time that no
// pass counts: a hit right after it is a new hit in both modes, not one
// within the retrigger time (or mask) of the hit before the restart.
TEST(TriggerBank, AHitRightAfterARestartGivesItsOnset) {
    for (const TriggerMode mode : {TriggerMode::Level, TriggerMode::Drum}) {
        SCOPED_TRACE(mode == TriggerMode::Level ? "level mode" : "drum mode");
        BankRig r;
        trigger t = BankRig::watching(1);
        t.Mode = mode;
        t.RetrigMs = 250;
        r.bank.publish({t});
        r.bank.prepare(kRate);

        r.signal(0, 0.5); // a hit, rung down to its release
        r.pass();
        r.signal(0, 0);
        for (int passes = 0; r.bank.results().on(0) != 0 && passes < 100; ++passes) r.pass();
        ASSERT_EQ(r.bank.results().on(0), 0);
        ASSERT_EQ(codes(r.take(0)), (std::vector<int32_t>{EdgeOnset, EdgeRelease}));

        r.bank.prepare(kRate); // the restart, then two silent buffers
        r.pass();
        r.pass();
        r.signal(0, 0.5); // the next hit
        for (int passes = 0; passes < 4; ++passes) r.pass();
        EXPECT_EQ(codes(r.take(0)), std::vector<int32_t>{EdgeOnset});
    }
}

TEST(TriggerBank, PublishedTableActsFromTheNextPass) {
    BankRig r;
    r.signal(0, 0.5); // input 1 sounds throughout; input 2 is silent
    r.bank.publish({BankRig::watching(1)});
    r.bank.prepare(kRate);
    r.pass();
    ASSERT_EQ(r.bank.results().on(0), 1);
    const int32_t level = r.bank.results().level(0);
    ASSERT_GT(level, 0);

    // Position 1 moves to the silent input. Until the next pass the
    // callback's results stay those of the old table.
    r.bank.publish({BankRig::watching(2)});
    EXPECT_EQ(r.bank.results().on(0), 1);
    EXPECT_EQ(r.bank.results().level(0), level);
    r.pass();
    EXPECT_EQ(r.bank.results().on(0), 0);
    EXPECT_EQ(r.bank.results().level(0), 0);

    // And back: the new table starts from its own state, so the sounding
    // input is a new onset, and the move made no release.
    r.bank.publish({BankRig::watching(1)});
    r.pass();
    EXPECT_EQ(r.bank.results().on(0), 1);
    EXPECT_EQ(codes(r.take(0)), (std::vector<int32_t>{EdgeOnset, EdgeOnset}));
}

TEST(TriggerBank, TablesAreFreedByPublishNeverByThePass) {
    BankRig r;
    r.signal(0, 0.5);
    r.bank.publish({BankRig::watching(1)});
    r.bank.prepare(kRate); // table A, held by the pass from now on
    r.pass();

    auto counted = [](auto&& step) {
        testing::AllocationCount count;
        step();
        return std::make_pair(count.count(), count.frees());
    };
    // B waits for the next pass; A is still being read and is not freed.
    std::vector<trigger> b = {BankRig::watching(1), BankRig::watching(2)};
    EXPECT_EQ(counted([&] { r.bank.publish(std::move(b)); }).second, 0);
    // The pass takes B and lets A go back, allocating and freeing nothing.
    EXPECT_EQ(counted([&] { r.pass(); }), std::make_pair(0L, 0L));
    // The next publish frees A...
    std::vector<trigger> c = {BankRig::watching(2)};
    EXPECT_GT(counted([&] { r.bank.publish(std::move(c)); }).second, 0);
    // ...and C, which no pass took, goes when D replaces it.
    std::vector<trigger> d = {BankRig::watching(1)};
    EXPECT_GT(counted([&] { r.bank.publish(std::move(d)); }).second, 0);
    r.pass();
    EXPECT_EQ(r.bank.table().size(), 1u); // D
    EXPECT_EQ(r.bank.table()[0].InputChannel, 1);
}

// Tables handed over while passes run on another thread, as TRIGGERS does
// against a running driver: no table is freed while a pass reads it
// (AddressSanitizer and ThreadSanitizer watch), and the last one wins.
TEST(TriggerBank, TablesHandedOverWhilePassesRun) {
    BankRig r;
    r.signal(0, 0.5);
    r.signal(1, 0.5);
    r.bank.prepare(kRate);
    std::atomic<bool> done{false};
    std::thread callback([&] {
        while (!done.load()) r.pass();
    });
    for (int k = 0; k < 500; ++k) {
        std::vector<trigger> table;
        for (int i = 0; i <= k % kTriggerSlots; ++i) table.push_back(BankRig::watching(1 + i % 2));
        r.bank.publish(std::move(table));
        if (k % 16 == 0) std::this_thread::yield();
    }
    r.bank.publish({BankRig::watching(2)});
    done = true;
    callback.join();
    r.pass();
    EXPECT_EQ(r.bank.table().size(), 1u);
    EXPECT_EQ(r.bank.table()[0].InputChannel, 2);
    EXPECT_EQ(r.bank.results().on(0), 1);
}

} // namespace
} // namespace vh
