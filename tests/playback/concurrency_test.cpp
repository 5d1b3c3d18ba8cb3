// The three threads around the voice table at once: the output pass on a
// "callback" thread, PLAY / GAIN / STOPVOICE / STOPALLVOICES on the command
// thread, and a "report" thread taking the done list. Meant for the thread
// sanitizer as much as for its own checks.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result_checks.hpp"
#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "mixer_fixture.hpp"
#include "scratch_dir.hpp"

namespace vh {
using vhtest::succeeded;
namespace {

using namespace vh::testing;

TEST_F(MixerFixture, CommandsOutputPassAndReportTakeTurnsSafely) {
    open(32);
    h.session.driverless(48000);
    ScratchDir files;
    const std::string shortClip =
        files.write("short.wav", wave(fmtChunk(1, 1, 44100, 2, 16) +
                                      chunk("data", pcm16(std::vector<int16_t>(50, 1000)))));
    const std::string longClip =
        files.write("long.wav", wave(fmtChunk(1, 2, 96000, 4, 16) +
                                     chunk("data", pcm16(std::vector<int16_t>(4000, -1000)))));

    std::atomic<bool> stop{false};
    std::thread callback([&] {
        uintptr_t half = 0;
        while (!stop.load()) {
            BufferCycleTestView::output(h.cycle, half);
            half ^= 1;
            std::this_thread::yield();
        }
    });
    std::map<std::string, int> finished;
    std::thread report([&] {
        std::vector<std::string> taken;
        auto drain = [&] {
            taken.clear();
            auto& ring = h.mixer.finished();
            while (const FinishedVoice* f = ring.front()) {
                taken.push_back(f->ID);
                ring.pop();
            }
            for (const std::string& id : taken) ++finished[id];
        };
        while (!stop.load()) {
            drain();
            std::this_thread::yield();
        }
        drain();
    });

    std::map<std::string, int> played;
    for (int i = 0; i < 3000; ++i) {
        const std::string id = numbered("v", i % 97);
        ASSERT_TRUE(succeeded(h.play(id, i % 3 ? shortClip : longClip, 0.5)));
        ++played[id];
        if (i % 7 == 0) h.setVoiceGain(numbered("v", (i * 5) % 97), -0.25);
        if (i % 11 == 0) h.stopVoice(numbered("v", (i * 3) % 97));
        if (i % 501 == 0) h.stopAllVoices();
        if (i % 13 == 0) (void)h.voiceCount();
    }
    // Let the last voices run out.
    for (int wait = 0; wait < 2000 && h.voiceCount() > 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    callback.join();
    report.join();

    EXPECT_EQ(h.voiceCount(), 0);
    int total = 0;
    for (const auto& [id, n] : finished) {
        EXPECT_LE(n, played[id]) << id; // only voices that were played, once each at most
        total += n;
    }
    EXPECT_GT(total, 0);
}

} // namespace
} // namespace vh
