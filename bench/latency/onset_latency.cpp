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

    const std::string log = dataDir() + "/onset-latency.log";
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

        // Each burst gives an onset, then a release 16 buffers later. An
        // onset the report thread had not taken when its release came is
        // lost (the release overwrites it): two releases in a row show that
        // burst was skipped, so later onsets keep their burst numbers.
        struct Read {
            int64_t burst;
            Clock::time_point arrived;
        };
        std::vector<Read> reads;
        int64_t burst = -1, lost = 0;
        std::string previous = "-1";
        while (static_cast<int>(reads.size()) < onsets) {
            auto line = e.engine->readTimedLine(std::chrono::seconds(5));
            if (!line) throw std::runtime_error("no event line for 5 s");
            const auto f = vhtest::split(line->text, '\t');
            if (f.size() != 4 || f[1] != "EDGES") continue;
            for (const std::string& item : vhtest::split(f[3], ',')) {
                const std::string code = vhtest::split(item, ':').at(1);
                if (code == "1") reads.push_back({++burst, line->arrived});
                if (code == "-1" && previous == "-1") {
                    ++burst;
                    ++lost;
                }
                previous = code;
            }
        }
        e.request("STOP");
        tail.stop();

        const double period = 1e9 * kFrames / 48000.0; // ns
        auto us = [](Clock::duration d) {
            return std::chrono::duration<double, std::micro>(d).count();
        };
        std::vector<double> fromGrid, fromLog, pacing;
        int tailLate = 0;
        // A driver held up for longer than a burst period delivers the
        // buffers it owes back to back, and a whole onset and release can
        // then pass unseen. A read cannot belong to a burst when the next
        // burst's onset callback had already begun before it was read.
        int64_t shift = 0;
        for (const Read& r : reads) {
            int64_t k = r.burst + shift;
            for (;;) {
                const Clock::time_point nextBegan = tail.callbackAt(onsetBuffer(k + 1));
                if (nextBegan == Clock::time_point{} || nextBegan > r.arrived) break;
                ++k;
                ++shift;
                ++lost;
            }
            const int64_t b = onsetBuffer(k);
            const Clock::time_point seen = tail.callbackAt(b);
            if (seen == Clock::time_point{})
                throw std::runtime_error("callback " + std::to_string(b) + " not in the log");
            const Clock::time_point due = tail.scheduledAt(b, period);
            fromLog.push_back(us(r.arrived - seen));
            fromGrid.push_back(us(r.arrived - due));
            pacing.push_back(us(seen - due));
            tailLate += seen > r.arrived;
        }
        std::printf("onset to EDGES line read, from the onset callback's line in the call log: "
                    "%s\n",
                    summary(fromLog).c_str());
        std::printf("the same from the time that callback was due on the driver's period grid: "
                    "%s\n",
                    summary(fromGrid).c_str());
        std::printf("(the driver's onset callbacks began after their due time by %s)\n",
                    summary(pacing).c_str());
        std::printf("(bursts whose onset was not reported: %lld; onset callbacks this process read "
                    "in the log only after the EDGES line: %d; call log polled in %.1f us per read "
                    "while waiting for an onset%s)\n",
                    static_cast<long long>(lost), tailLate, tail.pollMicros(),
                    tail.realTime() ? ", at real-time priority with 20 us pauses" : "");
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "onset_latency: %s\n", ex.what());
        return 1;
    }
    return 0;
}
