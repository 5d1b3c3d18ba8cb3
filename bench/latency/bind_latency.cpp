// Hit to sound, bound (BIND) and through a parent answering each EDGES onset
// with PLAY at once, measured on the simulated driver's own frame clock.
//
// Both inputs carry the same bursts (one hit every `spacing` frames, a
// spacing off the buffer grid, so hits fall at every place in a buffer).
// Position 1 (input 1) is bound to a stereo clip sounding on the left output
// only; position 2 (input 2) is unbound, and this program answers its onsets
// with a PLAY of a clip sounding on the right only. The driver's capture of
// the outputs then gives, for every hit, the output frame where each clip
// began. Input and capture frames share one clock: callback n reads input
// frames and writes output frames (n - 1) x B to n x B - 1.
//
// Hit to sound = clip's first output frame - hit's input frame + the output
// latency the driver reports (the output buffer written in a period is heard
// that much later). The input side's latency is in it already: a hit waits
// for the end of its buffer before any callback sees it. A real card adds its
// converters' few frames on top.
//
// Both triggers see the same signal and fire in the same cycle, so the bound
// clip marks the cycle that detected each hit: the PLAY clip's distance from
// it, in whole buffers, is the delay the round trip through the parent adds.
// (The detecting cycle is the hit's own buffer unless the hit starts in its
// last few frames, too few for the detector; then it is the next one.)
//
// Usage: bind_latency [hits]   (default 300; under Wine the device
// "EngTest Drums" must be registered, see bench/latency/wine-latency)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "latency_rig.hpp"
#include "protocol/fields.hpp"
#include "support/rounding.hpp"
#include "wav_files.hpp"

namespace {

constexpr int64_t kRate = 48000;
constexpr int64_t kBuffer = 64;
constexpr int64_t kFirstHit = 9600;
constexpr int64_t kSpacing = 4817; // about 100 ms, off the 64-frame grid

std::string percentiles(std::vector<double> v) {
    if (v.empty()) return "no hits";
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[static_cast<size_t>(
            vh::roundToInt64(std::floor(q * static_cast<double>(v.size() - 1))))];
    };
    char text[200];
    std::snprintf(text, sizeof text,
                  "p50 %5.1f frames (%5.2f ms), p99 %5.1f frames (%5.2f ms), max %5.1f frames "
                  "(%5.2f ms)",
                  at(0.5), at(0.5) * 1000 / kRate, at(0.99), at(0.99) * 1000 / kRate, v.back(),
                  v.back() * 1000 / kRate);
    return text;
}

std::string histogram(const std::vector<int64_t>& buffers) {
    std::vector<int> count(8, 0);
    for (int64_t a : buffers) ++count[static_cast<size_t>(std::clamp<int64_t>(a, 0, 7))];
    std::string text;
    for (size_t k = 0; k < count.size(); ++k)
        if (count[k] > 0)
            text += (text.empty() ? "" : ", ") + std::to_string(count[k]) + " x " +
                    std::to_string(k) + (k == 7 ? "+" : "");
    return text;
}

} // namespace

int main(int argc, char** argv) {
    using namespace vhlat;
    const int hits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const std::string log = dataDir() + "/bind-latency.log";
    const std::string capture = dataDir() + "/bind-latency.wav";
    const std::string bound = dataDir() + "/bind-latency-left.wav";
    const std::string played = dataDir() + "/bind-latency-right.wav";
    try {
        // 32 frames: each clip ends long before the next hit.
        std::vector<float> left, right;
        for (int i = 0; i < 32; ++i) {
            left.insert(left.end(), {0.5f, 0.0f});
            right.insert(right.end(), {0.0f, 0.5f});
        }
        vhtest::writeFloatWav(bound, 2, kRate, left);
        vhtest::writeFloatWav(played, 2, kRate, right);
        std::remove(hostPath(capture).c_str());
        const int64_t frames = kFirstHit + kSpacing * hits + kRate / 2;
        const std::string bursts =
            "bursts at=" + std::to_string(kFirstHit) +
            " length=480 amplitude=0.5 freq=1000 period=" + std::to_string(kSpacing);
        EngineOnDriver e("log_callbacks = no\noutput_types = 20\ncapture = " + capture +
                             "\nmax_buffers = " + std::to_string(frames / kBuffer) +
                             "\ninput.0 = " + bursts + "\ninput.1 = " + bursts,
                         log);
        const std::string playPath = vh::percentEncode(hostPath(played));
        auto ok = [](const std::string& r) {
            if (r.find("\tOK\t") == std::string::npos) throw std::runtime_error(r);
        };
        ok(e.request("TRIGGERS", {"1,1,20,20000,35,50,1;2,2,20,20000,35,50,1"}));
        ok(e.request("BIND", {"1", "bound", vh::percentEncode(hostPath(bound)), "1", "0"}));
        ok(e.request("PRELOAD", {playPath}));
        const std::string started =
            e.request("START", {"asio", e.device, "48000", "64", "1", "2", "0", "2", "0"});
        if (started.find("actualBuffer=64;") == std::string::npos)
            throw std::runtime_error(started);
        const size_t at = started.find("outputLatencyFrames=");
        const int64_t outputLatency = std::atoll(started.c_str() + at + 20);

        // The parent: every hit of position 2 answered with PLAY at once.
        int answered = 0;
        bool on = false; // position 2, as the events tell
        std::vector<std::string> pending;
        while (answered < hits) {
            if (pending.empty()) {
                auto line = e.engine->readLine(std::chrono::seconds(5));
                if (!line)
                    throw std::runtime_error("no more events after " + std::to_string(answered));
                pending.push_back(*line);
            }
            const std::string line = pending.front();
            pending.erase(pending.begin());
            if (line.rfind("EV\tEDGES\t", 0) != 0) continue;
            for (const std::string& item : vhtest::split(vhtest::split(line, '\t').back(), ',')) {
                if (item.rfind("2:", 0) != 0) continue;
                // A release without its onset is an onset and its release
                // that came between two of the report thread's wake-ups.
                const bool release = item.rfind("2:-1:", 0) == 0;
                const bool hit = !release || !on;
                on = !release;
                if (hit) {
                    ok(e.engine->request("p", "PLAY", {"played", playPath, "1"}));
                    ++answered;
                    // Events that came in while waiting for the answer.
                    pending.insert(pending.end(), e.engine->events().begin(),
                                   e.engine->events().end());
                    e.engine->events().clear();
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        e.request("STOP");

        vhtest::Wav wav;
        const std::string error = vhtest::readWav(capture, wav);
        if (!error.empty()) throw std::runtime_error(error);
        auto clipStarts = [&](int side) {
            std::vector<int64_t> starts;
            for (int64_t i = 0; i < wav.frames(); ++i)
                if (wav.at(i, side) != 0 && (i == 0 || wav.at(i - 1, side) == 0))
                    starts.push_back(i);
            return starts;
        };
        const std::vector<int64_t> boundStarts = clipStarts(0), playStarts = clipStarts(1);
        // Hit k's bound clip: the first one from the start of its buffer on.
        std::vector<int64_t> boundOf;
        for (int64_t k = 0;; ++k) {
            const int64_t hit = kFirstHit + kSpacing * k;
            auto s =
                std::lower_bound(boundStarts.begin(), boundStarts.end(), hit / kBuffer * kBuffer);
            if (s == boundStarts.end() || *s >= hit + kSpacing) break;
            if (*s % kBuffer != 0) throw std::runtime_error("a bound clip began inside a buffer");
            boundOf.push_back(*s);
        }
        // A PLAY clip answers the latest hit whose bound clip came before it;
        // a hit the parent never heard of (its onset and release fell between
        // two of the report thread's wake-ups along with the next hit's) has
        // none.
        std::vector<int64_t> playOf(boundOf.size(), -1);
        for (int64_t p : playStarts) {
            auto b = std::upper_bound(boundOf.begin(), boundOf.end(), p);
            if (b == boundOf.begin()) continue;
            const size_t k = static_cast<size_t>(b - boundOf.begin() - 1);
            if (playOf[k] < 0) playOf[k] = p;
        }
        std::vector<double> boundFrames, playFrames;
        std::vector<int64_t> ownBuffer, behind;
        int missed = 0;
        for (size_t k = 0; k < boundOf.size() && k < static_cast<size_t>(hits); ++k) {
            const int64_t hit = kFirstHit + kSpacing * static_cast<int64_t>(k);
            boundFrames.push_back(static_cast<double>(boundOf[k] - hit + outputLatency));
            ownBuffer.push_back((boundOf[k] - hit / kBuffer * kBuffer) / kBuffer);
            if (playOf[k] < 0) {
                ++missed;
                continue;
            }
            playFrames.push_back(static_cast<double>(playOf[k] - hit + outputLatency));
            behind.push_back((playOf[k] - boundOf[k]) / kBuffer);
        }
        std::printf("hit to sound, %zu hits, 64 frames at 48 kHz, simulated driver (output latency "
                    "%lld frames):\n",
                    boundFrames.size(), static_cast<long long>(outputLatency));
        std::printf("  bound (BIND):        %s\n", percentiles(boundFrames).c_str());
        std::printf("  parent answers PLAY: %s\n", percentiles(playFrames).c_str());
        std::printf("bound clip in the hit's own buffer / the next one (hits x buffers after the "
                    "hit's): %s\n",
                    histogram(ownBuffer).c_str());
        std::printf("PLAY clip behind the bound one (hits x buffers): %s; hits the parent never "
                    "saw: %d\n",
                    histogram(behind).c_str(), missed);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "bind_latency: %s\n", ex.what());
        return 1;
    }
    return 0;
}
