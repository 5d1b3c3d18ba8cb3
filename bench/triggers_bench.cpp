// The detector pass as the buffer cycle runs it: eight enabled triggers,
// each on its own Int32LSB input, with drum-like bursts so that onsets,
// releases and wake signals happen along the way; then the same pass on
// steady noise against digital silence after a hit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"

namespace {

constexpr int kInputs = 8;
constexpr int kHalvesPerCycle = 64; // distinct buffer contents cycled through

struct Rig {
    vh::host h;
    // kHalvesPerCycle buffers per input; the pass is pointed at a new one
    // each time, like the driver's alternating halves.
    std::vector<std::vector<int32_t>> data[kInputs];

    // crosstalk: field 13 of every drum-mode entry ("" leaves it off).
    Rig(int64_t frames, bool drumMode, const std::string& crosstalk = "") {
        h.session.driverless(48000);
        h.session.driverless().frames = frames;
        h.session.driverless().firstChannel = 0;
        h.session.driverless().inputChannels = kInputs;
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0, 1);
        for (int c = 0; c < kInputs; ++c) {
            double env = 0;
            for (int b = 0; b < kHalvesPerCycle; ++b) {
                std::vector<int32_t> buf(static_cast<size_t>(frames));
                if (b % (8 + c) == 0) env = 0.8; // a hit
                for (auto& s : buf) {
                    env *= 0.9995;
                    double x = env * noise(rng) * 0.3 + 0.001 * noise(rng);
                    x = x > 1 ? 1 : (x < -1 ? -1 : x);
                    s = vh::roundToInt32(x * 2147483647.0);
                }
                data[c].push_back(std::move(buf));
            }
            vh::asioBufferInfo info;
            info.IsInput = 1;
            info.ChannelNum = c;
            h.session.driverless().buffers.push_back(info);
            h.session.driverless().sampleTypes.push_back(vh::Int32LSB);
        }
        h.cycle.prepare();
        if (drumMode) {
            const std::string x = ",,,,," + crosstalk;
            h.setTriggers("1,1,20,20000,35,180,1,1" + x + ";2,2,40,8000,30,100,1,1" + x +
                          ";3,3,60,4000,35,180,1,1" + x + ";4,4,20,20000,40,50,1,1" + x +
                          ";5,5,100,12000,35,180,1,1" + x + ";6,6,20,20000,25,0,1,1" + x +
                          ";7,7,20,2000,35,180,1,1" + x + ";8,8,200,20000,35,180,1,1" + x);
        } else
            h.setTriggers("1,1,20,20000,35,180,1;2,2,40,8000,30,100,1;3,3,60,4000,35,180,1;"
                          "4,4,20,20000,40,50,1;5,5,100,12000,35,180,1;6,6,20,20000,25,0,1;"
                          "7,7,20,2000,35,180,1;8,8,200,20000,35,180,1");
    }

    void point(int b, uintptr_t half) {
        for (int c = 0; c < kInputs; ++c) {
            auto addr = reinterpret_cast<uintptr_t>(data[c][static_cast<size_t>(b)].data());
            (half ? h.session.driverless().buffers[c].Buffer1
                  : h.session.driverless().buffers[c].Buffer0) = addr;
        }
    }
};

void runPass(benchmark::State& state, bool drumMode, const std::string& crosstalk = "") {
    const int64_t frames = state.range(0);
    Rig rig(frames, drumMode, crosstalk);
    int b = 0;
    for (auto _ : state) {
        const uintptr_t half = static_cast<uintptr_t>(b & 1);
        rig.point(b, half); // eight stores: what a driver's next half looks like
        vh::BufferCycleTestView::detect(rig.h.cycle, half);
        benchmark::DoNotOptimize(rig.h.triggers.results().level(0));
        b = (b + 1) % kHalvesPerCycle;
        rig.h.reporter.wake.tryTake();
    }
    state.SetItemsProcessed(state.iterations() * frames * kInputs);
}

void BM_DetectorPass8x(benchmark::State& state) {
    runPass(state, false);
}
// The same eight triggers in drum mode (field 8 = 1), to be compared with
// BM_DetectorPass8x of the same run.
void BM_DetectorPass8xDrum(benchmark::State& state) {
    runPass(state, true);
}

// The same with crosstalk rejection on every trigger (10 dB): every onset is
// judged against the other seven inputs' rises at the end of the pass.
void BM_DetectorPass8xDrumCrosstalk(benchmark::State& state) {
    runPass(state, true, "10");
}

BENCHMARK(BM_DetectorPass8x)->Arg(64)->Arg(512);
BENCHMARK(BM_DetectorPass8xDrum)->Arg(64)->Arg(512);
BENCHMARK(BM_DetectorPass8xDrumCrosstalk)->Arg(64)->Arg(512);

// Eight triggers on one kind of input, every half the same buffer: steady
// noise, or digital silence after a hit. After a hit the filters ring down
// towards zero; the silent pass must cost no more than the noisy one.
struct SteadyRig {
    vh::host h;
    std::vector<int32_t> hit, noise, silence;

    explicit SteadyRig(int64_t frames)
        : hit(static_cast<size_t>(frames)), noise(static_cast<size_t>(frames)),
          silence(static_cast<size_t>(frames), 0) {
        h.session.driverless(48000);
        h.session.driverless().frames = frames;
        h.session.driverless().firstChannel = 0;
        h.session.driverless().inputChannels = kInputs;
        std::mt19937 rng(5);
        std::normal_distribution<double> gauss(0, 1);
        for (size_t i = 0; i < hit.size(); ++i) {
            hit[i] = vh::roundToInt32(std::fmax(-1, std::fmin(1, 0.5 * gauss(rng))) * 2147483647.0);
            noise[i] = vh::roundToInt32(0.01 * gauss(rng) * 2147483647.0);
        }
        for (int c = 0; c < kInputs; ++c) {
            vh::asioBufferInfo info;
            info.IsInput = 1;
            info.ChannelNum = c;
            h.session.driverless().buffers.push_back(info);
            h.session.driverless().sampleTypes.push_back(vh::Int32LSB);
        }
        h.cycle.prepare();
        h.setTriggers("1,1,20,20000,35,180,1;2,2,40,8000,30,100,1;3,3,60,4000,35,180,1;"
                      "4,4,20,20000,40,50,1;5,5,100,12000,35,180,1;6,6,20,20000,25,0,1;"
                      "7,7,20,2000,35,180,1;8,8,200,20000,35,180,1");
    }

    void feed(const std::vector<int32_t>& buf) {
        const auto addr = reinterpret_cast<uintptr_t>(buf.data());
        for (auto& b : h.session.driverless().buffers) b.Buffer0 = b.Buffer1 = addr;
    }
};

void runSteady(benchmark::State& state, bool silentAfterHit) {
    const int64_t frames = state.range(0);
    SteadyRig rig(frames);
    if (silentAfterHit) {
        rig.feed(rig.hit);
        vh::BufferCycleTestView::detect(rig.h.cycle, 0);
        rig.feed(rig.silence);
        // Ten seconds of silence: long enough for the filter state to decay
        // as far as it ever goes.
        for (int64_t n = 0; n < 480000 / frames; ++n)
            vh::BufferCycleTestView::detect(rig.h.cycle, static_cast<uintptr_t>(n & 1));
    } else {
        rig.feed(rig.noise);
    }
    int64_t n = 0;
    for (auto _ : state) {
        vh::BufferCycleTestView::detect(rig.h.cycle, static_cast<uintptr_t>(++n & 1));
        benchmark::DoNotOptimize(rig.h.triggers.results().level(0));
        rig.h.reporter.wake.tryTake();
    }
    state.SetItemsProcessed(state.iterations() * frames * kInputs);
}

void BM_DetectorPassNoisy(benchmark::State& state) {
    runSteady(state, false);
}
void BM_DetectorPassSilentAfterHit(benchmark::State& state) {
    runSteady(state, true);
}
BENCHMARK(BM_DetectorPassNoisy)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DetectorPassSilentAfterHit)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
