// The bound-trigger table: the velocity rule, when retired bindings may be
// freed, and the callback's side (starting and finishing bound voices)
// taking no memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/counting_allocator.hpp"
#include "common/result_checks.hpp"
#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "mixer_fixture.hpp"
#include "playback/bindings.hpp"
#include "scratch_dir.hpp"

namespace vh {
using vhtest::succeeded;
namespace {

using namespace vh::testing;

TEST(VelocityGain, FollowsTheCurveAndNeverGivesNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double gain, curve;
        int32_t level;
        double expected;
    };
    const Case cases[] = {
        {0.8, 0, 0, 0.8}, // curve 0: the gain alone, even at level 0
        {0.8, 0, 37, 0.8},     {0.8, 1, 0, 0.0},      {0.8, 2, 0, 0.0},
        {0.8, 1, 50, 0.4},     {0.8, 2, 50, 0.2},     {1.0, 0.5, 64, 0.8},
        {0.8, 3, 100, 0.8},    {-1.0, 1, 25, -0.25},  {inf, 1, 0, 0.0}, // not inf x 0
        {0.8, 1e300, 99, 0.0}, {0.8, 1e-300, 1, 0.8},
    };
    for (const Case& c : cases) {
        const double g = velocityGain(c.gain, c.curve, c.level);
        EXPECT_FALSE(std::isnan(g));
        EXPECT_NEAR(g, c.expected, 1e-12) << c.gain << " " << c.curve << " " << c.level;
    }
}

std::unique_ptr<binding> made(int position, const waveClip* clip) {
    auto b = std::make_unique<binding>();
    b->Position = position;
    // Appended rather than "b" + to_string(): GCC 12 at -O3 warns falsely
    // (-Wrestrict) on the operator+ form.
    b->ID = "b";
    b->ID += std::to_string(position);
    b->Clip = clip;
    prepareGains(*b);
    return b;
}

// A binding that leaves the table is freed only once no snapshot taken
// before may still hold it and no voice uses it; the current one never.
TEST(BindingTable, FreesARetiredBindingOnlyWhenNothingCanReachIt) {
    waveClip clip;
    BindingTable t;
    t.bind(made(1, &clip));
    EXPECT_EQ(t.held(), 1u);

    {
        BindingTable::Snapshot reader(t);
        const binding* old = reader.at(1);
        ASSERT_NE(old, nullptr);
        t.bind(made(1, &clip)); // replaces it while the reader holds the old table
        EXPECT_EQ(t.held(), 2u);
        EXPECT_EQ(reader.at(1), old); // the snapshot still sees its table
        old->take();                  // and starts a voice from it
    }
    BindingTable::Snapshot now(t);
    EXPECT_NE(now.at(1), nullptr);
    EXPECT_EQ(now.at(2), nullptr);
    EXPECT_EQ(now.at(0), nullptr);
    EXPECT_EQ(now.at(9), nullptr);
}

TEST(BindingTable, VoicesKeepTheirBindingUntilTheyLetGo) {
    waveClip clip;
    BindingTable t;
    t.bind(made(3, &clip));
    const binding* first = nullptr;
    {
        BindingTable::Snapshot reader(t);
        first = reader.at(3);
    }
    first->take(); // a sounding voice
    t.unbind(0);
    t.reclaim();
    EXPECT_EQ(t.held(), 1u);
    first->release(); // the voice ended
    t.reclaim();
    EXPECT_EQ(t.held(), 0u);

    // With a snapshot open nothing is freed, not even what no voice uses.
    t.bind(made(2, &clip));
    {
        BindingTable::Snapshot reader(t);
        t.unbind(2);
        EXPECT_EQ(t.held(), 1u);
    }
    t.reclaim();
    EXPECT_EQ(t.held(), 0u);
}

// A reader thread in the callback's place, snapshotting and starting short
// voices from what it finds, while the command thread rebinds and unbinds:
// under AddressSanitizer a binding freed too early is a use after free.
TEST(BindingTable, RebindingWhileTheCallbackReadsFreesNothingInUse) {
    waveClip clip;
    BindingTable t;
    std::atomic<bool> done{false};
    std::thread callback([&] {
        std::vector<const binding*> sounding;
        while (!done.load()) {
            {
                BindingTable::Snapshot s(t);
                for (int p = 1; p <= kBindingPositions; ++p) {
                    if (const binding* b = s.at(p)) {
                        b->take();
                        sounding.push_back(b);
                    }
                }
            }
            // Voices read their binding's id and gains, then end.
            double sum = 0;
            for (const binding* b : sounding)
                sum += b->GainAt[50] + static_cast<double>(b->ID.size());
            EXPECT_GT(sum, -1.0);
            if (sounding.size() > 40) {
                for (const binding* b : sounding) b->release();
                sounding.clear();
            }
        }
        for (const binding* b : sounding) b->release();
    });
    for (int k = 0; k < 20000; ++k) {
        if (k % 7 == 6)
            t.unbind(k % 3 == 0 ? 0 : 1 + k % kBindingPositions);
        else
            t.bind(made(1 + k % kBindingPositions, &clip));
    }
    done = true;
    callback.join();
    t.unbind(0);
    t.reclaim();
    EXPECT_EQ(t.held(), 0u);
}

class BoundVoices : public MixerFixture {};

// Hits on four positions in most cycles, with choke on two: voices started,
// choked, replaced in a full table and finished, all on the callback's side
// without taking memory.
TEST_F(BoundVoices, StartAndFinishWithoutAllocating) {
    open(64, 2, 1);
    h.session.driverless(48000);
    ScratchDir files;
    const std::string hit =
        files.write("hit.wav", wave(fmtChunk(1, 1, 44100, 2, 16) +
                                    chunk("data", pcm16(std::vector<int16_t>(300, 1000)))));
    const std::string bed =
        files.write("bed.wav", wave(fmtChunk(1, 1, 44100, 2, 16) +
                                    chunk("data", pcm16(std::vector<int16_t>(200000, 100)))));
    const std::string longId(100, 'x'); // too long to live inside the string object
    for (int p = 1; p <= 4; ++p)
        ASSERT_TRUE(succeeded(h.bind(p, longId + std::to_string(p), hit, 0.5, 1.0, p % 2 == 0)));
    // PLAY voices that outlast the test in 62 slots: the bound voices fill
    // the table and then give up slot 0.
    for (int k = 0; k < 62; ++k) ASSERT_TRUE(succeeded(h.play(longId, bed, 0.25)));

    long allocations = 0;
    int finished = 0;
    {
        AllocationCount counter;
        for (int pass = 0; pass < 2000; ++pass) {
            for (int i = 0; i < kTriggerSlots; ++i)
                TriggerBankTestView::setHit(h.triggers, i,
                                            (pass + i) % 3 == 0 && i < 4 ? 60 + i : -1);
            BufferCycleTestView::startBoundVoices(h.cycle);
            BufferCycleTestView::output(h.cycle, static_cast<uintptr_t>(pass % 2));
            // The report thread's part, which gives the bindings' uses back.
            auto& ring = h.mixer.finished();
            while (const FinishedVoice* f = ring.front()) {
                if (f->Bound != nullptr) f->Bound->release();
                ++finished;
                ring.pop();
            }
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(finished, 100);
    EXPECT_EQ(h.voiceCount(), kVoiceSlots);
}

// The three threads at once: bound voices started, choked and finished on a
// "callback" thread, PLAY, GAIN, STOPVOICE, STOPALLVOICES, BIND and UNBIND on
// the command thread, the finished ring drained on a "report" thread. Every
// use of a binding comes back (all are freed in the end), and the command
// thread's count agrees with the slots once the voices ran out.
TEST_F(BoundVoices, ShareSlotsWithPlayAcrossThreads) {
    open(32);
    h.session.driverless(48000);
    ScratchDir files;
    const std::string clip =
        files.write("short.wav", wave(fmtChunk(1, 1, 44100, 2, 16) +
                                      chunk("data", pcm16(std::vector<int16_t>(200, 1000)))));
    for (int p = 1; p <= 3; ++p)
        ASSERT_TRUE(succeeded(h.bind(p, numbered("b", p), clip, 0.5, 1.0, p == 2)));

    std::atomic<bool> stop{false}, hitting{true};
    std::thread callback([&] {
        uintptr_t half = 0;
        for (int pass = 0; !stop.load(); ++pass) {
            for (int i = 0; i < kTriggerSlots; ++i)
                TriggerBankTestView::setHit(
                    h.triggers, i, hitting.load() && (pass + i) % 4 == 0 ? 20 + 10 * i : -1);
            BufferCycleTestView::startBoundVoices(h.cycle);
            BufferCycleTestView::output(h.cycle, half);
            half ^= 1;
            std::this_thread::yield();
        }
    });
    std::thread report([&] {
        while (!stop.load()) {
            auto& ring = h.mixer.finished();
            while (const FinishedVoice* f = ring.front()) {
                if (f->Bound != nullptr) f->Bound->release();
                ring.pop();
            }
            std::this_thread::yield();
        }
    });

    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(succeeded(h.play(numbered("v", i % 31), clip, 0.5)));
        if (i % 7 == 0) h.setVoiceGain(numbered("b", 1 + i % 3), 0.25);
        if (i % 11 == 0) h.stopVoice(numbered("b", 1 + i % 3));
        if (i % 13 == 0) h.stopVoice(numbered("v", i % 31));
        if (i % 17 == 0) (void)h.voiceCount();
        if (i % 101 == 0) {
            ASSERT_TRUE(succeeded(h.bind(1 + i % 3, numbered("b", 1 + i % 3), clip, 1, 2, false)));
        }
        if (i % 499 == 0) h.stopAllVoices();
    }
    hitting = false;
    for (int wait = 0; wait < 2000 && h.voiceCount() > 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(h.voiceCount(), 0);
    // The report thread took what finished last.
    for (int wait = 0; wait < 2000 && !h.mixer.finished().empty(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    callback.join();
    report.join();

    for (int s = 0; s < kVoiceSlots; ++s) EXPECT_EQ(MixerTestView::slot(h.mixer, s), nullptr);
    ASSERT_TRUE(succeeded(h.unbind(0)));
    h.bindings.reclaim();
    EXPECT_EQ(h.bindings.held(), 0u); // every use was given back
}

} // namespace
} // namespace vh
