// Round trip of a PING request through the engine's pipes, as a parent sees
// it: time from writing the request line to reading its response line.
// Usage: ping_roundtrip [requests]   (default 10000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine_process.hpp"

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (count < 1) count = 1;
    vhtest::EngineProcess engine;
    if (!engine.readLine()) {
        std::fprintf(stderr, "no READY line\n");
        return 1;
    }
    for (int i = 0; i < 200; ++i) engine.request("w", "PING"); // warm-up

    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::string res = engine.request("p", "PING");
        auto t1 = std::chrono::steady_clock::now();
        if (res.rfind("RES\tp\tOK\tPING", 0) != 0) {
            std::fprintf(stderr, "bad response: %s\n", res.c_str());
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
    std::printf("PING round trip over %d requests: median %.1f us, p99 %.1f us, max %.1f us\n",
                count, at(0.5), at(0.99), us.back());
    return 0;
}
