// PRELOAD's cache and the voice table operations of PLAY, GAIN, STOPVOICE and
// STOPALLVOICES, with the output pass consuming what they leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/result_checks.hpp"
#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "mixer_fixture.hpp"
#include "scratch_dir.hpp"
#include "support/result.hpp"

namespace vh {
using vhtest::failedWith;
using vhtest::succeeded;
namespace {

using namespace vh::testing;

// A mono 16-bit file of `frames` frames, every sample 0.5.
std::string halfScaleWave(uint32_t rate, size_t frames) {
    // 16384 / 32768 is exactly 0.5, which lets the tests compare outputs with plain equality. The
    // format fields say PCM, one channel, 2 bytes per frame, 16 bits.
    return wave(fmtChunk(1, 1, rate, 2, 16) +
                chunk("data", pcm16(std::vector<int16_t>(frames, 16384))));
}

class VoiceTable : public MixerFixture {
  protected:
    void SetUp() override {
        open(64);
        // Sets the session's rate without a driver. Voice steps are the file's rate over this one,
        // so 48000 Hz files play at step 1.
        h.session.driverless(48000);
        // Ten frames at step 1 end well inside one 64-frame buffer, so a single output pass is
        // enough to finish such a voice.
        shortClip = files.write("short.wav", halfScaleWave(48000, 10));
    }

    // Gives the lowest slot whose voice has this id, or -1 when none has; with repeated ids the
    // higher slots stay hidden.
    int slotOf(const std::string& id) {
        for (int s = 0; s < kVoiceSlots; ++s)
            if (voiceAt(s) != nullptr && voiceAt(s)->ID == id) return s;
        return -1;
    }

    ScratchDir files;
    std::string shortClip;
};

TEST_F(VoiceTable, PreloadCachesByExactPathText) {
    const std::string path = files.write("clip.wav", halfScaleWave(44100, 4));
    // Another spelling of the same file. The cache compares path text, so the file is loaded twice
    // and kept as two clips.
    const std::string alias = (files.dir() / "." / "clip.wav").string();
    EXPECT_TRUE(succeeded(h.preload(path)));
    EXPECT_TRUE(succeeded(h.preload(alias)));
    ASSERT_NE(h.clips.find(path), nullptr);
    ASSERT_NE(h.clips.find(alias), nullptr);
    EXPECT_NE(h.clips.find(path), h.clips.find(alias));

    // A cached path is never read again, even once the file is gone.
    const waveClip* cached = h.clips.find(path);
    std::filesystem::remove(path);
    EXPECT_TRUE(succeeded(h.preload(path)));
    EXPECT_EQ(h.clips.find(path), cached);
    // A third spelling, not yet cached, has to go to the disk and shows that the file is really
    // gone.
    const std::string other = (files.dir() / "." / "." / "clip.wav").string();
    Status failed = h.preload(other);
    ASSERT_FALSE(failed.ok());
    // rfind with position 0 is a starts-with test. What follows the prefix is left unchecked.
    EXPECT_EQ(failed.error().rfind("open " + other + ": ", 0), 0u) << failed.error();
    EXPECT_EQ(h.clips.find(other), nullptr);
}

TEST_F(VoiceTable, FailedLoadCachesNothingAndIsRetried) {
    // Four bytes break off inside the RIFF header, so loading fails. The failure must not be
    // remembered, or the repaired file below would be refused as well.
    const std::string path = files.write("late.wav", "RIFF");
    EXPECT_TRUE(failedWith(h.preload(path), "unexpected EOF"));
    EXPECT_EQ(h.clips.find(path), nullptr);
    files.write("late.wav", halfScaleWave(44100, 4));
    EXPECT_TRUE(succeeded(h.preload(path)));
    EXPECT_NE(h.clips.find(path), nullptr);
}

TEST_F(VoiceTable, FaultInLoadReleasesTheClipLock) {
    // The header contradicts itself: two channels of 16 bits need 4 bytes per frame, but it says
    // 2. The loader answers this with a thrown Fault, not with an error Status.
    const std::string path = files.write(
        "bad.wav", wave(fmtChunk(1, 2, 44100, 2, 16) + chunk("data", pcm16({1, 2, 3, 4}))));
    EXPECT_THROW(h.preload(path), Fault);
    // A second load on the same thread: had the first throw left the clip lock held, this call
    // could not get through to its own Fault.
    EXPECT_THROW(h.play("v", path, 1.0), Fault);
    EXPECT_EQ(h.clips.find(path), nullptr);
    EXPECT_EQ(h.voiceCount(), 0);
}

TEST_F(VoiceTable, PlayRefusedWhileNotRunning) {
    h.cycle.close();
    // The running check comes before the load, which is why the cache is still empty afterwards
    // although the file is valid.
    EXPECT_TRUE(failedWith(h.play("v", shortClip, 1.0), "ASIO natif non démarré"));
    EXPECT_EQ(h.clips.find(shortClip), nullptr); // nothing loaded
    EXPECT_EQ(h.voiceCount(), 0);
}

TEST_F(VoiceTable, PlayPassesTheLoaderErrorOn) {
    const std::string missing = files.path("missing.wav");
    Status s = h.play("v", missing, 1.0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("open " + missing + ": ", 0), 0u) << s.error();
    EXPECT_EQ(h.voiceCount(), 0);
}

TEST_F(VoiceTable, PlayMakesTheVoiceAndReservesRoomForItsEnd) {
    const std::string path = files.write("cd.wav", halfScaleWave(44100, 441));
    ASSERT_TRUE(succeeded(h.play("snare", path, 0.75)));
    ASSERT_NE(voiceAt(0), nullptr);
    const voice& v = *voiceAt(0);
    EXPECT_EQ(v.ID, "snare");
    EXPECT_EQ(v.Clip, h.clips.find(path));
    EXPECT_EQ(v.Position, 0.0);
    // The same division as the expected step, so the two match exactly; the next line ties it to
    // the decimal value within a few units in the last place.
    EXPECT_EQ(v.Step, 44100.0 / 48000.0);
    EXPECT_DOUBLE_EQ(v.Step, 0.91875);
    EXPECT_EQ(v.Gain, 0.75);
    // The list of finished ids must keep room for every slot to end, so that the output pass can
    // report them all.
    EXPECT_GE(kFinishedIds - h.mixer.finished().size(), static_cast<size_t>(kVoiceSlots));

    // 441 frames at 0.91875 a frame: the summed steps stay a hair below 441
    // after 480 frames, so the voice sounds for 481.
    int64_t frames = 0;
    // The frame limit ends the loop if the voice does not finish, turning a hang into a failed
    // count.
    while (voiceAt(0) != nullptr && frames < 10000) {
        BufferCycleTestView::output(h.cycle, 0);
        frames += table().frames;
    }
    EXPECT_EQ(frames, 512); // 8 buffers of 64
    // The eighth buffer starts at frame 448, so index 32 is frame 480, the last that sounds, and
    // index 33 is the first silent one.
    EXPECT_EQ(outputs(0)[480 - 448], 0.75 * 0.5);
    EXPECT_EQ(outputs(0)[481 - 448], 0.0);
    EXPECT_EQ(takeDone(), std::vector<std::string>{"snare"});
}

TEST_F(VoiceTable, NewVoicesTakeTheLowestFreeSlot) {
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(succeeded(h.play(id, shortClip, 1.0)));
    EXPECT_EQ(slotOf("c"), 2);
    // Commands keep their order: the stop frees slot 1 before the start of "d" looks for a place.
    h.stopVoice("b");
    ASSERT_TRUE(succeeded(h.play("d", shortClip, 1.0)));
    EXPECT_EQ(slotOf("d"), 1);
}

TEST_F(VoiceTable, SixtyFifthVoiceReplacesSlotZeroSilently) {
    for (int i = 0; i < kVoiceSlots; ++i)
        ASSERT_TRUE(succeeded(h.play(numbered("v", i), shortClip, 1.0)));
    ASSERT_TRUE(succeeded(h.play("new", shortClip, 1.0)));
    EXPECT_EQ(h.voiceCount(), kVoiceSlots);
    EXPECT_EQ(voiceAt(0)->ID, "new");
    for (int i = 1; i < kVoiceSlots; ++i) EXPECT_EQ(voiceAt(i)->ID, numbered("v", i));

    BufferCycleTestView::output(h.cycle, 0);
    // The clips are equally long and end in the same frame, so the ids come in slot order, with
    // the newcomer in slot 0 first.
    std::vector<std::string> expected = {"new"};
    for (int i = 1; i < kVoiceSlots; ++i) expected.push_back(numbered("v", i));
    EXPECT_EQ(takeDone(), expected); // never "v0"
}

TEST_F(VoiceTable, OneIdForTwoVoices) {
    ASSERT_TRUE(succeeded(h.play("dup", shortClip, 1.0)));
    ASSERT_TRUE(succeeded(h.play("other", shortClip, 1.0)));
    ASSERT_TRUE(succeeded(h.play("dup", shortClip, 1.0)));
    // One gain command reaches both voices named "dup", in slots 0 and 2, and passes over "other"
    // between them.
    h.setVoiceGain("dup", 0.25);
    h.setVoiceGain("Dup", 9.0); // ids match byte for byte only
    h.setVoiceGain("dup ", 9.0);
    EXPECT_EQ(voiceAt(0)->Gain, 0.25);
    EXPECT_EQ(voiceAt(1)->Gain, 1.0);
    EXPECT_EQ(voiceAt(2)->Gain, 0.25);

    BufferCycleTestView::output(h.cycle, 0);
    // 0.5 x 0.25 twice, plus 0.5 x 1.
    EXPECT_EQ(out(0, 0), 0.125 + 0.5 + 0.125);
    EXPECT_EQ(takeDone(), (std::vector<std::string>{"dup", "other", "dup"}));

    ASSERT_TRUE(succeeded(h.play("dup", shortClip, 1.0)));
    ASSERT_TRUE(succeeded(h.play("dup", shortClip, 1.0)));
    ASSERT_TRUE(succeeded(h.play("", shortClip, 1.0)));
    ASSERT_NE(voiceAt(0), nullptr);
    // The two new "dup" voices took slots 0 and 1. A single stop must remove both and leave the
    // third voice in slot 2.
    h.stopVoice("dup");
    MixerTestView::applyCommands(h.mixer);
    EXPECT_EQ(MixerTestView::slot(h.mixer, 0), nullptr);
    EXPECT_EQ(h.voiceCount(), 1);
    EXPECT_EQ(slotOf(""), 2);
    h.stopVoice("dup"); // matches nothing now
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(takeDone(), std::vector<std::string>{""});
}

TEST_F(VoiceTable, StopAllVoicesGivesNoEvents) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(succeeded(h.play("v", shortClip, 1.0)));
    // Makes sure that all five voices are in place first; otherwise the empty table below would
    // prove nothing.
    ASSERT_NE(voiceAt(4), nullptr);
    h.stopAllVoices();
    MixerTestView::applyCommands(h.mixer);
    EXPECT_EQ(h.voiceCount(), 0);
    EXPECT_EQ(MixerTestView::slot(h.mixer, 4), nullptr);
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_TRUE(takeDone().empty());
    EXPECT_EQ(outputs(0), std::vector<double>(64, 0.0));
}

TEST_F(VoiceTable, GainChangeAppliesFromTheNextBuffer) {
    // Reopens with 4 frames per buffer, so the 100-frame clip is still sounding after both passes.
    open(4);
    const std::string path = files.write("long.wav", halfScaleWave(48000, 100));
    ASSERT_TRUE(succeeded(h.play("v", path, 1.0)));
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(outputs(0), std::vector<double>(4, 0.5));
    h.setVoiceGain("v", -1.0);
    BufferCycleTestView::output(h.cycle, 1);
    EXPECT_EQ(outputs(0, 1), std::vector<double>(4, -0.5));
    // Two buffers of 4 frames at step 1: the gain change neither restarts the voice nor moves it.
    EXPECT_EQ(voiceAt(0)->Position, 8.0);
}

TEST_F(VoiceTable, FinishingAVoiceAlreadyGoneDoesNothing) {
    ASSERT_TRUE(succeeded(h.play("a", shortClip, 1.0)));
    ASSERT_NE(voiceAt(0), nullptr);
    // The clip's 10 frames would end in the coming 64-frame pass. The queued stop is taken first,
    // so the voice is gone and no finished id is given.
    h.stopVoice("a");
    // The stop reaches the callback before the pass in which the clip would
    // have ended.
    BufferCycleTestView::output(h.cycle, 0);
    EXPECT_EQ(MixerTestView::slot(h.mixer, 0), nullptr);
    EXPECT_TRUE(takeDone().empty());
}

} // namespace
} // namespace vh
