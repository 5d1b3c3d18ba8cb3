// Onset to event: from the driver callback that delivers an onset to the
// moment the parent has read the EDGES line that reports it.
//
// The driver's first input carries square bursts that begin exactly on
// buffer boundaries, loud enough to fire the trigger in their first buffer;
// the driver's call log gives the moment each callback began (it is written
// just before the callback), read by this process as it grows.
//
// Usage: onset_latency [onsets]   (default 1000; under Wine the device
// "EngTest Drums" must be registered, see bench/latency/wine-latency)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "latency_rig.hpp"
#include "support/rounding.hpp"

int main(int argc, char** argv) {
    using namespace vhlat;
    const int onsets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    constexpr int64_t kFrames = 64;
    constexpr int64_t kFirst = 100 * kFrames; // first burst: buffer 101
    constexpr int64_t kPeriod = 40 * kFrames; // one every 53 ms
    auto onsetBuffer = [&](int64_t k) { return (kFirst + k * kPeriod) / kFrames + 1; };

    const std::string log = workDir() + "/onset-latency.log";
    try {
        EngineOnDriver e("input.0 = bursts at=" + std::to_string(kFirst) +
                             " period=" + std::to_string(kPeriod) +
                             " length=1024 amplitude=0.5 shape=square freq=1000",
                         log);
        // Retrigger 20 ms: every burst is a new onset; it releases 21 ms in.
        std::string r = e.request("TRIGGERS", {"1,1,20,20000,35,20,1"});
        if (r.find("\tOK\t") == std::string::npos) throw std::runtime_error(r);

        // The tail polls without pause from a few buffers before each onset
        // until just after it.
        const int64_t per = kPeriod / kFrames, b0 = onsetBuffer(0);
        LogTail tail(log, [&](int64_t last) {
            const int64_t d = ((last - b0) % per + per) % per;
            return last >= b0 - 4 && (d >= per - 4 || d < 2);
        });
        r = e.request("START", {"asio", e.device, "48000", "64", "1", "1", "0", "0", "0"});
        if (r.find("running=1") == std::string::npos) throw std::runtime_error(r);

        std::vector<Clock::time_point> reads; // when each onset's EDGES line arrived
        while (static_cast<int>(reads.size()) < onsets) {
            auto line = e.engine->readTimedLine(std::chrono::seconds(5));
            if (!line) throw std::runtime_error("no event line for 5 s");
            const auto f = vhtest::split(line->text, '\t');
            if (f.size() != 4 || f[1] != "EDGES") continue;
            for (const std::string& item : vhtest::split(f[3], ','))
                if (item.rfind("1:1:", 0) == 0) reads.push_back(line->arrived); // not releases
        }
        e.request("STOP");
        tail.stop();

        const double period = 1e9 * kFrames / 48000.0; // ns
        // Each read belongs to the last onset due before it (onsets are 53 ms
        // apart): a report held up past a whole period, or an onset lost to
        // its own release, would show as a gap, not shift every later one.
        const Clock::time_point first = tail.scheduledAt(onsetBuffer(0), period);
        const double spacing = period * static_cast<double>(kPeriod / kFrames);
        std::vector<double> fromGrid, fromLog;
        std::vector<bool> seenOnset;
        int repeated = 0;
        auto us = [](Clock::duration d) {
            return std::chrono::duration<double, std::micro>(d).count();
        };
        for (const Clock::time_point read : reads) {
            const double since = std::chrono::duration<double, std::nano>(read - first).count();
            const int64_t k = vh::roundToInt64(std::floor(since / spacing));
            if (k < 0) throw std::runtime_error("an onset reported before the first burst");
            const int64_t b = onsetBuffer(k);
            if (static_cast<int64_t>(seenOnset.size()) <= k)
                seenOnset.resize(static_cast<size_t>(k) + 1);
            if (seenOnset[static_cast<size_t>(k)]) {
                ++repeated;
                continue;
            }
            seenOnset[static_cast<size_t>(k)] = true;
            const Clock::time_point seen = tail.callbackAt(b);
            if (seen == Clock::time_point{})
                throw std::runtime_error("callback " + std::to_string(b) + " not in the log");
            fromGrid.push_back(us(read - tail.scheduledAt(b, period)));
            fromLog.push_back(us(read - seen));
        }
        int64_t missed = 0;
        for (bool seen : seenOnset) missed += !seen;
        std::printf("onset to EDGES line read, %d onsets, from the callback's due time: %s\n",
                    onsets, summary(fromGrid).c_str());
        std::printf("the same from the callback's log line as this process read it: %s\n",
                    summary(fromLog).c_str());
        std::printf("(bursts without an onset line: %lld, onset lines beyond one per burst: %d; "
                    "call log polled in %.1f us per read while waiting for an onset)\n",
                    static_cast<long long>(missed), repeated, tail.pollMicros());
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "onset_latency: %s\n", ex.what());
        return 1;
    }
    return 0;
}
