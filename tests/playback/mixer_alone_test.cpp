// The mixer on its own, without an engine or a driver: the command side's
// changes cross the queue and act from the next pass, the command side's
// count follows what the passes end, finished ids come back in the order the
// voices ended, and a full table gives up slot 0.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_views.hpp"
#include "common/wav_bytes.hpp"
#include "platform/platform.hpp"
#include "playback/mixer.hpp"

namespace vh {
namespace {

using vh::testing::numbered;

constexpr int64_t kFrames = 64;

// Two outputs as the pass writes them, arrays of doubles: what a pass
// writes is the sum.
class MixerRig {
  public:
    MixerRig() {
        for (int k = 0; k < 2; ++k) {
            storage_[k].assign(kFrames, 0.0);
            arrays_[k] = storage_[k].data();
        }
        out_.channels = arrays_;
        out_.count = 2;
        out_.frames = kFrames;
    }

    // A mono clip of `frames` frames, every sample `value`.
    static waveClip constant(int64_t frames, float value) {
        waveClip c;
        c.Data.assign(static_cast<size_t>(frames), value);
        c.Channels = 1;
        c.SampleRate = 48000;
        return c;
    }

    // One pass; the first and last frame of output 0.
    std::pair<double, double> pass() {
        EXPECT_TRUE(mixer.process(pass_, out_, wake));
        return {storage_[0][0], storage_[0][kFrames - 1]};
    }

    // The pass whose first frame is `first` of the stream: output 0's
    // frames, as the stream's frames first ... first + kFrames - 1.
    std::vector<double> passAt(int64_t first) {
        pass_ = Mixer::Pass{first, kFrames};
        EXPECT_TRUE(mixer.process(pass_, out_, wake));
        return std::vector<double>(storage_[0].begin(), storage_[0].begin() + kFrames);
    }

    // Finished voices as (id, the frame after the last sample).
    std::vector<std::pair<std::string, int64_t>> takeFinishedFrames() {
        std::vector<std::pair<std::string, int64_t>> out;
        while (const FinishedVoice* f = mixer.finished().front()) {
            out.emplace_back(f->ID, f->Frame);
            mixer.finished().pop();
        }
        return out;
    }

    std::vector<std::string> takeFinished() {
        std::vector<std::string> ids;
        while (const FinishedVoice* f = mixer.finished().front()) {
            ids.push_back(f->ID);
            mixer.finished().pop();
        }
        return ids;
    }

    Mixer mixer;
    platform::WakeChannel wake;

  private:
    std::vector<double> storage_[2];
    double* arrays_[2]{};
    OutputFrames out_;
    Mixer::Pass pass_; // where the passes sit in the stream
};

TEST(MixerAlone, ChangesCrossTheQueueAndActFromTheNextPass) {
    MixerRig r;
    const waveClip half = MixerRig::constant(100000, 0.5f);
    struct Step {
        const char* change;
        std::function<void(Mixer&)> apply;
        int64_t countAtOnce; // the command side's count right after the change
        double next;         // every frame of the next pass
    };
    const Step steps[] = {
        {"nothing yet", [](Mixer&) {}, 0, 0.0},
        {"start a", [&](Mixer& m) { m.start("a", &half, 1.0, 1.0); }, 1, 0.5},
        {"gain of a", [](Mixer& m) { m.setGain("a", 0.5); }, 1, 0.25},
        {"start b", [&](Mixer& m) { m.start("b", &half, 1.0, 1.0); }, 2, 0.75},
        {"stop a", [](Mixer& m) { m.stop("a"); }, 1, 0.5},
        {"gain of an unknown id", [](Mixer& m) { m.setGain("zz", 3.0); }, 1, 0.5},
        {"stop all", [](Mixer& m) { m.stopAll(); }, 0, 0.0},
    };
    double last = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.change);
        const auto before = r.pass(); // the pass before the change
        s.apply(r.mixer);
        EXPECT_EQ(r.mixer.voiceCount(), s.countAtOnce);
        EXPECT_EQ(before.first, last);
        EXPECT_EQ(r.pass(), std::make_pair(s.next, s.next));
        last = s.next;
    }
    EXPECT_TRUE(r.takeFinished().empty()); // stops end voices silently
}

TEST(MixerAlone, FinishedIdsComeBackInTheOrderTheVoicesEnded) {
    MixerRig r;
    const waveClip longClip = MixerRig::constant(100, 0.1f);
    const waveClip shortClip = MixerRig::constant(10, 0.1f);
    const waveClip midClip = MixerRig::constant(70, 0.1f);
    r.mixer.start("long", &longClip, 1.0, 1.0);   // slot 0, ends in pass 2 frame 36
    r.mixer.start("short", &shortClip, 1.0, 1.0); // slot 1, ends in pass 1
    r.mixer.start("mid", &midClip, 1.0, 1.0);     // slot 2, ends in pass 2 frame 6
    EXPECT_EQ(r.mixer.voiceCount(), 3);
    r.pass();
    EXPECT_EQ(r.takeFinished(), std::vector<std::string>{"short"});
    EXPECT_EQ(r.mixer.voiceCount(), 2); // learnt from the pass, no command needed
    EXPECT_TRUE(r.wake.tryTake());
    r.pass();
    EXPECT_EQ(r.takeFinished(), (std::vector<std::string>{"mid", "long"}));
    EXPECT_EQ(r.mixer.voiceCount(), 0);
}

TEST(MixerAlone, FullTableGivesUpSlotZeroAndTheCommandSideSeesSlotsFreed) {
    MixerRig r;
    const waveClip bed = MixerRig::constant(100000, 0.0f);
    const waveClip blip = MixerRig::constant(10, 0.0f);
    for (int s = 0; s < kVoiceSlots; ++s) r.mixer.start(numbered("v", s), &bed, 1.0, 1.0);
    r.pass(); // all 64 sounding
    r.mixer.start("new", &blip, 1.0, 1.0);
    EXPECT_EQ(r.mixer.voiceCount(), kVoiceSlots);
    r.pass();
    // v0 was given up without an end; the newcomer in its slot ended.
    EXPECT_EQ(r.takeFinished(), std::vector<std::string>{"new"});
    EXPECT_EQ(r.mixer.voiceCount(), kVoiceSlots - 1);
    // Slot 0 is free again, on both sides: the next start takes it.
    r.mixer.start("again", &bed, 1.0, 1.0);
    r.pass();
    ASSERT_NE(MixerTestView::slot(r.mixer, 0), nullptr);
    EXPECT_EQ(MixerTestView::slot(r.mixer, 0)->ID, "again");
    for (int s = 1; s < kVoiceSlots; ++s)
        EXPECT_EQ(MixerTestView::slot(r.mixer, s)->ID, numbered("v", s));
    EXPECT_EQ(r.mixer.voiceCount(), kVoiceSlots);
}

// Ids travel by swapping between records, queue entries, slots and finished
// entries. The text held outside the string objects follows the ids of
// recent voices: after a long run of long ids, a run of short ones leaves
// none (every string used to keep the longest id it had met, so a session's
// memory grew with the history of its ids).
TEST(MixerAlone, IdTextFollowsTheIdsInUse) {
    MixerRig r;
    const waveClip blip = MixerRig::constant(1, 0.0f);
    // Enough voices to pass through every record, queue entry and finished
    // entry twice.
    constexpr int kPerPass = kVoiceSlots - 1;
    const int passes =
        2 * static_cast<int>(kFinishedIds + kVoiceRequests + kVoiceCommands) / kPerPass;
    auto run = [&](const std::string& prefix) {
        for (int k = 0; k < passes; ++k) {
            for (int s = 0; s < kPerPass; ++s) {
                ASSERT_EQ(r.mixer.start(numbered(prefix, k * kPerPass + s), &blip, 1.0, 1.0),
                          Mixer::StartResult::Queued);
            }
            // A gain and a stop carry the id through the queue too.
            const std::string first = numbered(prefix, k * kPerPass);
            ASSERT_TRUE(r.mixer.setGain(first, 0.5));
            ASSERT_TRUE(r.mixer.stop(first));
            if (k % 16 == 0) {
                ASSERT_TRUE(r.mixer.stopAll());
            }
            r.pass();
            r.takeFinished();
            ASSERT_EQ(r.mixer.voiceCount(), 0);
        }
    };
    const std::string longPrefix(40, 'x');
    run(longPrefix);
    const size_t afterLong = r.mixer.idStorage();
    EXPECT_GT(afterLong, kFinishedIds * longPrefix.size()); // every finished entry holds one
    run(longPrefix);
    EXPECT_EQ(r.mixer.idStorage(), afterLong) << "the same ids again take no more";
    run("v");
    EXPECT_EQ(r.mixer.idStorage(), 0u);
}

// A start at a frame of the stream sounds from exactly that frame, in the
// middle of a buffer or at its first frame; one whose frame went by before
// its buffer came starts at that buffer's first frame and counts as late.
// Its finished entry names the frame after its last sample.
TEST(MixerAlone, ScheduledStartsSoundFromTheirFrame) {
    const waveClip clip = MixerRig::constant(100, 0.25f);
    const struct {
        const char* what;
        int64_t frame;     // asked for
        int64_t firstPass; // the first frame of the first pass after the start
        int64_t sounds;    // the first frame that sounds
        int64_t late;
    } cases[] = {
        {"inside a later buffer", 3 * kFrames + 10, kFrames, 3 * kFrames + 10, 0},
        {"a later buffer's first frame", 5 * kFrames, kFrames, 5 * kFrames, 0},
        {"inside the very next buffer", kFrames + 63, kFrames, kFrames + 63, 0},
        {"the last frame of a far buffer", 40 * kFrames - 1, 0, 40 * kFrames - 1, 0},
        {"already past", 5, 2 * kFrames, 2 * kFrames, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MixerRig r;
        ASSERT_EQ(r.mixer.start("click", &clip, 1.0, 1.0, c.frame), Mixer::StartResult::Queued);
        EXPECT_EQ(r.mixer.voiceCount(), 1); // counted while it waits
        std::vector<double> stream;
        for (int64_t first = c.firstPass; first < c.sounds + 3 * kFrames; first += kFrames) {
            const std::vector<double> out = r.passAt(first);
            stream.insert(stream.end(), out.begin(), out.end());
        }
        for (size_t i = 0; i < stream.size(); ++i) {
            const int64_t frame = c.firstPass + static_cast<int64_t>(i);
            const bool sounding = frame >= c.sounds && frame < c.sounds + 100;
            ASSERT_EQ(stream[i], sounding ? 0.25 : 0.0) << "frame " << frame;
        }
        EXPECT_EQ(r.takeFinishedFrames(),
                  (std::vector<std::pair<std::string, int64_t>>{{"click", c.sounds + 100}}));
        EXPECT_EQ(r.mixer.lateStarts(), c.late);
        EXPECT_EQ(r.mixer.voiceCount(), 0);
    }
}

// 64 starts may wait at once; the 65th is refused and changes nothing. A
// waiting voice answers STOPVOICE and GAIN like any other, and room comes
// back as waiting voices start or stop.
TEST(MixerAlone, SixtyFourStartsWaitAndTheNextIsRefused) {
    MixerRig r;
    const waveClip clip = MixerRig::constant(10, 0.5f);
    r.passAt(0);
    for (int k = 0; k < kScheduledVoices; ++k)
        ASSERT_EQ(r.mixer.start(numbered("w", k), &clip, 1.0, 1.0, 1000 + k * 100),
                  Mixer::StartResult::Queued)
            << k;
    EXPECT_EQ(r.mixer.start("one too many", &clip, 1.0, 1.0, 5000),
              Mixer::StartResult::WaitingFull);
    EXPECT_EQ(r.mixer.start("at once", &clip, 1.0, 1.0),
              Mixer::StartResult::Queued); // a start at once needs no room
    EXPECT_EQ(r.mixer.voiceCount(), kScheduledVoices + 1);

    r.mixer.stop("w0");
    r.mixer.setGain("w1", 1.5);
    EXPECT_EQ(r.mixer.voiceCount(), kScheduledVoices); // w0 gone at once
    EXPECT_EQ(r.mixer.start("fits now", &clip, 1.0, 1.0, 9000), Mixer::StartResult::Queued);
    EXPECT_EQ(r.mixer.start("full again", &clip, 1.0, 1.0, 9000), Mixer::StartResult::WaitingFull);

    std::vector<double> stream;
    for (int64_t first = kFrames; first < 9100; first += kFrames) {
        const std::vector<double> out = r.passAt(first);
        stream.insert(stream.end(), out.begin(), out.end());
    }
    const auto at = [&](int64_t frame) { return stream[static_cast<size_t>(frame - kFrames)]; };
    EXPECT_EQ(at(1000), 0.0);       // w0 stopped before it began
    EXPECT_EQ(at(1100), 1.5 * 0.5); // w1 at its new gain
    EXPECT_EQ(at(1200), 0.5);
    EXPECT_EQ(at(9000), 0.5);
    const auto finished = r.takeFinishedFrames();
    ASSERT_EQ(finished.size(), static_cast<size_t>(kScheduledVoices + 1));
    EXPECT_EQ(finished.front(), (std::pair<std::string, int64_t>{"at once", kFrames + 10}));
    EXPECT_EQ(finished.back(), (std::pair<std::string, int64_t>{"fits now", 9010}));
    EXPECT_EQ(r.mixer.voiceCount(), 0);
    EXPECT_EQ(r.mixer.lateStarts(), 0);
}

// STOPALLVOICES takes the waiting voices too, with no finished entries.
TEST(MixerAlone, StopAllTakesWaitingVoices) {
    MixerRig r;
    const waveClip clip = MixerRig::constant(10, 0.5f);
    r.passAt(0);
    ASSERT_EQ(r.mixer.start("later", &clip, 1.0, 1.0, 500), Mixer::StartResult::Queued);
    ASSERT_EQ(r.mixer.start("now", &clip, 1.0, 1.0), Mixer::StartResult::Queued);
    r.mixer.stopAll();
    EXPECT_EQ(r.mixer.voiceCount(), 0);
    for (int64_t first = kFrames; first < 700; first += kFrames)
        EXPECT_EQ(r.passAt(first), std::vector<double>(kFrames, 0.0));
    EXPECT_TRUE(r.takeFinishedFrames().empty());
}

// Clicks scheduled ahead land on their frame every time while the command
// thread hammers the queue with other voices' starts, gains and stops, and
// while nothing reads the finished voices (a report thread held back): the
// passes run on a thread of their own, as the driver's callback does, kept
// a few buffers behind the newest click so that every click is sent ahead.
TEST(MixerAlone, ScheduledClicksLandOnTheirFrameUnderACommandHammer) {
    MixerRig r;
    const waveClip click = MixerRig::constant(20, 0.25f);
    const waveClip noise = MixerRig::constant(10, 0.5f);
    constexpr int kClicks = 300;
    constexpr int64_t kSpacing = 300, kFirst = 4000;
    constexpr int64_t kPasses = (kFirst + kClicks * kSpacing) / kFrames + 8;
    std::atomic<int64_t> sentUpTo{0}; // the newest click's frame; all sent: INT64_MAX
    std::vector<double> recorded;
    recorded.reserve(static_cast<size_t>(kPasses * kFrames));
    std::thread callback([&] {
        for (int64_t p = 0; p < kPasses; ++p) {
            while ((p + 4) * kFrames > sentUpTo.load()) std::this_thread::yield();
            const std::vector<double> out = r.passAt(p * kFrames);
            recorded.insert(recorded.end(), out.begin(), out.end());
        }
    });
    for (int k = 0; k < kClicks; ++k) {
        const int64_t at = kFirst + k * kSpacing;
        while (r.mixer.start("click", &click, 1.0, 1.0, at) != Mixer::StartResult::Queued)
            std::this_thread::yield();
        sentUpTo.store(at);
        for (int n = 0; n < 10; ++n) { // silent voices through the same queue
            r.mixer.start("noise", &noise, 1.0, 0.0);
            r.mixer.setGain("noise", 0.0);
            if (n % 3 == 0) r.mixer.stop("noise");
        }
    }
    sentUpTo.store(INT64_MAX);
    callback.join();
    for (int k = 0; k < kClicks; ++k) {
        const size_t at = static_cast<size_t>(kFirst + k * kSpacing);
        ASSERT_EQ(recorded[at - 1], 0.0) << "click " << k;
        for (size_t i = at; i < at + 20; ++i) ASSERT_EQ(recorded[i], 0.25) << "click " << k;
        ASSERT_EQ(recorded[at + 20], 0.0) << "click " << k;
    }
    EXPECT_EQ(r.mixer.lateStarts(), 0);
}

} // namespace
} // namespace vh
