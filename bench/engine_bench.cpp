// The whole buffer cycle at full load, as the driver's thread runs it for one
// buffer half: eight enabled triggers on eight Int32LSB inputs carrying
// drum-like bursts, 64 stereo voices of a 44.1 kHz clip on a 48 kHz engine
// (step 0.91875), two Int32LSB outputs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"

namespace {

constexpr int kInputs = 8;
constexpr int kOutputs = 2;
constexpr int kHalves = 64; // distinct input contents, cycled through

struct CycleRig {
    vh::host h;
    vh::waveClip clip;
    std::vector<std::vector<int32_t>> inputs[kInputs]; // kHalves buffers each
    std::vector<int32_t> outputs[kOutputs][2];
    int64_t frames;
    int64_t rewindEvery;

    explicit CycleRig(int64_t frameCount) : frames(frameCount) {
        h.sampleRate = 48000;
        h.actualBuffer = frames;
        h.firstChannel = 0;
        h.inputChannels = kInputs;
        h.outputChannels = kOutputs;
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0, 1);
        for (int c = 0; c < kInputs; ++c) {
            double env = 0;
            for (int b = 0; b < kHalves; ++b) {
                std::vector<int32_t> buf(static_cast<size_t>(frames));
                if (b % (6 + c) == 0) env = 0.9; // a hit
                for (int32_t& s : buf) {
                    env *= 0.9993;
                    const double x = std::fmax(-1, std::fmin(1, env * 0.4 * noise(rng)));
                    s = vh::roundToInt32(x * 2147483647.0);
                }
                inputs[c].push_back(std::move(buf));
            }
            vh::asioBufferInfo info;
            info.IsInput = 1;
            info.ChannelNum = c;
            h.buffers.push_back(info);
            h.sampleTypes.push_back(vh::Int32LSB);
        }
        for (int k = 0; k < kOutputs; ++k) {
            outputs[k][0].assign(static_cast<size_t>(frames), 0);
            outputs[k][1].assign(static_cast<size_t>(frames), 0);
            vh::asioBufferInfo info;
            info.IsInput = 0;
            info.ChannelNum = k;
            info.Buffer0 = reinterpret_cast<uintptr_t>(outputs[k][0].data());
            info.Buffer1 = reinterpret_cast<uintptr_t>(outputs[k][1].data());
            h.buffers.push_back(info);
            h.sampleTypes.push_back(vh::Int32LSB);
        }
        h.setTriggers("1,1,20,20000,35,180,1;2,2,40,8000,30,100,1;3,3,60,4000,35,180,1;"
                      "4,4,20,20000,40,50,1;5,5,100,12000,35,180,1;6,6,20,20000,25,0,1;"
                      "7,7,20,2000,35,180,1;8,8,200,20000,35,180,1");

        // Two seconds of a stereo clip at 44.1 kHz.
        clip.Channels = 2;
        clip.SampleRate = 44100;
        clip.Data.resize(2 * 88200);
        for (size_t i = 0; i < clip.Data.size(); ++i)
            clip.Data[i] = static_cast<float>(0.5 * std::sin(0.001 * static_cast<double>(i)));
        for (int s = 0; s < vh::kVoiceSlots; ++s) {
            vh::voice& v = h.voiceStore[static_cast<size_t>(s)];
            v.ID = "voice " + std::to_string(s);
            v.Clip = &clip;
            v.Step = 44100.0 / 48000.0; // 0.91875
            v.Gain = 0.05;
            h.voices[static_cast<size_t>(s)] = &v;
        }
        h.done.reserve(4 * vh::kVoiceSlots);
        // Rewound well before the first voice could reach the clip's end.
        const double perBuffer = 0.91875 * static_cast<double>(frames);
        rewindEvery = vh::roundToInt64(std::floor(80000.0 / perBuffer));
        rewind();
        h.running = true;
    }

    void rewind() {
        for (int s = 0; s < vh::kVoiceSlots; ++s)
            h.voiceStore[static_cast<size_t>(s)].Position = 0.37 * s;
    }

    // What the driver does before a callback: the half's input addresses.
    void point(int b, int half) {
        for (int c = 0; c < kInputs; ++c) {
            const auto addr = reinterpret_cast<uintptr_t>(inputs[c][static_cast<size_t>(b)].data());
            (half ? h.buffers[static_cast<size_t>(c)].Buffer1
                  : h.buffers[static_cast<size_t>(c)].Buffer0) = addr;
        }
    }
};

void BM_BufferCycleFullLoad(benchmark::State& state) {
    CycleRig rig(state.range(0));
    int b = 0;
    int64_t sinceRewind = 0;
    for (auto _ : state) {
        const int half = b & 1;
        rig.point(b, half);
        rig.h.processBuffer(static_cast<uintptr_t>(half));
        benchmark::DoNotOptimize(rig.outputs[0][half].data());
        b = (b + 1) % kHalves;
        if (++sinceRewind == rig.rewindEvery) {
            rig.rewind();
            sinceRewind = 0;
        }
        rig.h.wake.tryTake();
    }
    if (rig.h.voiceCount() != vh::kVoiceSlots) state.SkipWithError("a voice finished");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BufferCycleFullLoad)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BufferCycleFullLoad)->Arg(512);

} // namespace
