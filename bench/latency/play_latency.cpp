// PLAY to sound: from writing a PLAY request to the first output buffer that
// carries the clip, as the driver's call log shows that buffer (the moment
// its callback began, and the moment the engine handed it over with
// outputReady). The driver's capture of the outputs tells which buffer
// carried each clip.
//
// Usage: play_latency [plays]   (default 1000; under Wine the device
// "EngTest Drums" must be registered, see bench/latency/wine-latency)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "latency_rig.hpp"
#include "protocol/fields.hpp"
#include "support/rounding.hpp"
#include "wav_files.hpp"

int main(int argc, char** argv) {
    using namespace vhlat;
    const int plays = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    constexpr int64_t kFrames = 64;
    // Each clip adds this much: a buffer that carries several clips (the
    // driver or the engine held up past the pause between two PLAYs) shows
    // how many.
    constexpr float kLevel = 0.125f;
    const std::string log = dataDir() + "/play-latency.log";
    const std::string capture = dataDir() + "/play-latency.wav";
    const std::string clipPath = dataDir() + "/play-latency-clip.wav";
    try {
        // 32 frames at the engine's rate: each clip sounds within one buffer.
        vhtest::writeFloatWav(clipPath, 1, 48000, std::vector<float>(32, kLevel));
        const std::string path = vh::percentEncode(hostPath(clipPath));
        std::remove(hostPath(capture).c_str());
        EngineOnDriver e("capture = " + capture, log);
        std::string r = e.request("PRELOAD", {path});
        if (r.find("\tOK\t") == std::string::npos) throw std::runtime_error(r);

        std::atomic<int64_t> busyUntil{0};
        LogTail tail(log, [&](int64_t) {
            return Clock::now().time_since_epoch().count() < busyUntil.load();
        });
        r = e.request("START", {"asio", e.device, "48000", "64", "1", "1", "0", "2", "0"});
        if (r.find("running=1") == std::string::npos) throw std::runtime_error(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        std::mt19937 rng(3);
        std::uniform_int_distribution<int> pause(8000, 20000); // us, off the buffer grid
        std::vector<Clock::time_point> sent;
        for (int k = 0; k < plays; ++k) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
            const Clock::time_point now = Clock::now();
            busyUntil = (now + std::chrono::milliseconds(8)).time_since_epoch().count();
            sent.push_back(now);
            r = e.engine->request("p", "PLAY", {"v", path, "1"});
            if (r.find("\tOK\t") == std::string::npos) throw std::runtime_error(r);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        e.request("STOP");
        tail.stop();

        vhtest::Wav wav;
        const std::string error = vhtest::readWav(capture, wav);
        if (!error.empty()) throw std::runtime_error(error);
        std::vector<int64_t> firsts; // per PLAY, the first frame of its clip in the capture
        for (int64_t i = 0; i < wav.frames(); ++i) {
            if (wav.at(i, 0) == 0 || (i > 0 && wav.at(i - 1, 0) != 0)) continue;
            const int64_t clips = std::max<int64_t>(1, vh::roundToInt64(wav.at(i, 0) / kLevel));
            for (int64_t c = 0; c < clips; ++c) firsts.push_back(i);
        }
        const double period = 1e9 * kFrames / 48000.0; // ns
        std::vector<double> toCallback, toLogged, toReady;
        for (int k = 0; k < plays; ++k) {
            const int64_t first = firsts[static_cast<size_t>(k)];
            if (first % kFrames != 0) throw std::runtime_error("clip not on a buffer start");
            const int64_t buffer = first / kFrames + 1;
            const Clock::time_point began = tail.scheduledAt(buffer, period);
            const Clock::time_point logged = tail.callbackAt(buffer);
            const Clock::time_point ready = tail.outputReadyAt(buffer);
            if (logged == Clock::time_point{} || ready == Clock::time_point{})
                throw std::runtime_error("buffer " + std::to_string(buffer) + " not in the log");
            const Clock::time_point w = sent[static_cast<size_t>(k)];
            toCallback.push_back(std::chrono::duration<double, std::micro>(began - w).count());
            toLogged.push_back(std::chrono::duration<double, std::micro>(logged - w).count());
            toReady.push_back(std::chrono::duration<double, std::micro>(ready - w).count());
        }
        std::printf("PLAY written to the due time of the callback that mixes the clip, %d plays: "
                    "%s\n",
                    plays, summary(toCallback).c_str());
        std::printf("PLAY written to that callback's line in the call log: %s\n",
                    summary(toLogged).c_str());
        std::printf("PLAY written to that buffer's outputReady, %d plays: %s\n", plays,
                    summary(toReady).c_str());
        std::printf("(buffer period %.0f us; call log polled in %.1f us per read)\n",
                    1e6 * kFrames / 48000.0, tail.pollMicros());
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "play_latency: %s\n", ex.what());
        return 1;
    }
    return 0;
}
