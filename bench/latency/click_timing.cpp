// A click track two ways, in the same run: 120 BPM clicks sent with PLAY at
// their frame 200 ms ahead (on the beats), and the same clicks sent with
// PLAY at the moment each is due (on the off-beats), the way a parent
// without the stream's clock would. The driver's capture of the outputs
// tells where each click's first sample landed; the error is that frame
// minus the frame the click was meant for.
//
// Usage: click_timing [seconds]   (default 60; under Wine the device
// "EngTest Drums" must be registered, see bench/latency/wine-latency)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "latency_rig.hpp"
#include "protocol/fields.hpp"
#include "support/rounding.hpp"
#include "wav_files.hpp"

namespace {

using SystemClock = std::chrono::system_clock;

struct Reading {
    int64_t frame = 0, micros = 0;
};

Reading clock(vhlat::EngineOnDriver& e) {
    const std::string r = e.request("CLOCK");
    Reading out;
    for (const std::string& item : vhtest::split(vhtest::split(r, '\t').back(), ';')) {
        if (item.rfind("frame=", 0) == 0) out.frame = std::stoll(item.substr(6));
        if (item.rfind("time=", 0) == 0) out.micros = std::stoll(item.substr(5));
    }
    if (out.micros == 0) throw std::runtime_error("CLOCK: " + r);
    return out;
}

// Sleeps until the wall clock reads `micros`.
void sleepUntilMicros(int64_t micros) {
    std::this_thread::sleep_until(SystemClock::time_point(std::chrono::microseconds(micros)));
}

std::string frameSummary(std::vector<double> errors) {
    if (errors.empty()) return "none";
    std::sort(errors.begin(), errors.end());
    const auto at = [&](double q) {
        return errors[static_cast<size_t>(q * static_cast<double>(errors.size() - 1))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "p50 %.0f, p99 %.0f, max %.0f frames (%.2f / %.2f / %.2f ms)",
                  at(0.5), at(0.99), errors.back(), at(0.5) / 48, at(0.99) / 48,
                  errors.back() / 48);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    using namespace vhlat;
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
    constexpr int64_t kRate = 48000;
    constexpr int64_t kBeat = kRate / 2;  // 120 BPM
    constexpr int64_t kAhead = kRate / 5; // 200 ms
    // Each kind of click has its own value, so the capture tells them apart.
    constexpr float kScheduled = 0.25f, kAtOnce = 0.125f;
    const std::string capture = dataDir() + "/click-timing.wav";
    const std::string log = dataDir() + "/click-timing.log";
    const std::string scheduledPath = dataDir() + "/click-scheduled.wav";
    const std::string atOncePath = dataDir() + "/click-at-once.wav";
    try {
        vhtest::writeFloatWav(scheduledPath, 1, kRate, std::vector<float>(32, kScheduled));
        vhtest::writeFloatWav(atOncePath, 1, kRate, std::vector<float>(32, kAtOnce));
        const std::string scheduled = vh::percentEncode(hostPath(scheduledPath));
        const std::string atOnce = vh::percentEncode(hostPath(atOncePath));
        std::remove(hostPath(capture).c_str());
        EngineOnDriver e("capture = " + capture + "\nlog_callbacks = no", log);
        for (const std::string& p : {scheduled, atOnce})
            if (e.request("PRELOAD", {p}).find("\tOK\t") == std::string::npos)
                throw std::runtime_error("PRELOAD failed");
        std::string r =
            e.request("START", {"asio", e.device, "48000", "64", "1", "1", "0", "2", "0"});
        if (r.find("running=1") == std::string::npos) throw std::runtime_error(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        // The beats start a second into the run; each click is sent when the
        // latest reading of the clock says its moment (or 200 ms before it)
        // has come.
        const int64_t first = clock(e).frame + kRate;
        const int beats = seconds * 2;
        std::vector<int64_t> meantScheduled, meantAtOnce;
        for (int k = 0; k < beats; ++k) {
            const int64_t beat = first + k * kBeat;
            const int64_t offBeat = beat + kBeat / 2;
            Reading now = clock(e);
            sleepUntilMicros(now.micros + (beat - kAhead - now.frame) * 1'000'000 / kRate);
            r = e.request("PLAY", {"beat", scheduled, "1", std::to_string(beat)});
            if (r.find("\tOK\t") == std::string::npos) throw std::runtime_error(r);
            meantScheduled.push_back(beat);
            now = clock(e);
            sleepUntilMicros(now.micros + (offBeat - now.frame) * 1'000'000 / kRate);
            r = e.request("PLAY", {"off", atOnce, "1"});
            if (r.find("\tOK\t") == std::string::npos) throw std::runtime_error(r);
            meantAtOnce.push_back(offBeat);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const std::string state = e.request("STATE");
        e.request("STOP");

        vhtest::Wav wav;
        const std::string error = vhtest::readWav(capture, wav);
        if (!error.empty()) throw std::runtime_error(error);
        std::vector<int64_t> gotScheduled, gotAtOnce;
        for (int64_t i = 0; i < wav.frames(); ++i) {
            const double v = wav.at(i, 0);
            if (v == 0 || (i > 0 && wav.at(i - 1, 0) != 0)) continue;
            if (std::fabs(v - kScheduled) < 1e-6) gotScheduled.push_back(i);
            if (std::fabs(v - kAtOnce) < 1e-6) gotAtOnce.push_back(i);
        }
        if (gotScheduled.size() != meantScheduled.size() || gotAtOnce.size() != meantAtOnce.size())
            throw std::runtime_error("clicks found: " + std::to_string(gotScheduled.size()) +
                                     " scheduled, " + std::to_string(gotAtOnce.size()) +
                                     " at once");
        std::vector<double> errScheduled, errAtOnce;
        int64_t exact = 0;
        for (size_t k = 0; k < meantScheduled.size(); ++k) {
            const int64_t d = gotScheduled[k] - meantScheduled[k];
            exact += d == 0;
            errScheduled.push_back(static_cast<double>(std::llabs(d)));
            errAtOnce.push_back(static_cast<double>(gotAtOnce[k] - meantAtOnce[k]));
        }
        std::printf("%d clicks at 120 BPM, 64-frame buffers, 48 kHz\n", beats);
        std::printf("PLAY at the frame, 200 ms ahead: %lld of %d on their frame; |error| %s\n",
                    static_cast<long long>(exact), beats, frameSummary(errScheduled).c_str());
        std::printf("PLAY at the moment:              error %s\n", frameSummary(errAtOnce).c_str());
        const size_t late = state.find("late=");
        std::printf("STATE %s\n", late == std::string::npos ? "?" : state.substr(late).c_str());
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "click_timing: %s\n", ex.what());
        return 1;
    }
    return 0;
}
