// The whole buffer cycle at full load, as the driver's thread runs it for one
// buffer half: eight enabled triggers on eight Int32LSB inputs carrying
// drum-like bursts, 64 stereo voices of a 44.1 kHz clip on a 48 kHz engine
// (step 0.91875), two Int32LSB outputs. Then the same cycle's worst case
// while another thread issues commands as fast as it can.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"
#include "triggers/band_filter.hpp"
#include "triggers/level_detector.hpp"
#include "triggers/level_scale.hpp"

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

    // drumMode: the same eight triggers in drum mode (field 8 = 1).
    explicit CycleRig(int64_t frameCount, bool drumMode = false) : frames(frameCount) {
        h.session.driverless(48000);
        h.session.driverless().frames = frames;
        h.session.driverless().firstChannel = 0;
        h.session.driverless().inputChannels = kInputs;
        h.session.driverless().outputChannels = kOutputs;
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
            h.session.driverless().buffers.push_back(info);
            h.session.driverless().sampleTypes.push_back(vh::Int32LSB);
        }
        for (int k = 0; k < kOutputs; ++k) {
            outputs[k][0].assign(static_cast<size_t>(frames), 0);
            outputs[k][1].assign(static_cast<size_t>(frames), 0);
            vh::asioBufferInfo info;
            info.IsInput = 0;
            info.ChannelNum = k;
            info.Buffer0 = reinterpret_cast<uintptr_t>(outputs[k][0].data());
            info.Buffer1 = reinterpret_cast<uintptr_t>(outputs[k][1].data());
            h.session.driverless().buffers.push_back(info);
            h.session.driverless().sampleTypes.push_back(vh::Int32LSB);
        }
        h.cycle.prepare();
        const std::string mode = drumMode ? ",1" : "";
        h.setTriggers("1,1,20,20000,35,180,1" + mode + ";2,2,40,8000,30,100,1" + mode +
                      ";3,3,60,4000,35,180,1" + mode + ";4,4,20,20000,40,50,1" + mode +
                      ";5,5,100,12000,35,180,1" + mode + ";6,6,20,20000,25,0,1" + mode +
                      ";7,7,20,2000,35,180,1" + mode + ";8,8,200,20000,35,180,1" + mode);

        // Two seconds of a stereo clip at 44.1 kHz.
        clip.Channels = 2;
        clip.SampleRate = 44100;
        clip.Data.resize(2 * 88200);
        for (size_t i = 0; i < clip.Data.size(); ++i)
            clip.Data[i] = static_cast<float>(0.5 * std::sin(0.001 * static_cast<double>(i)));
        for (int s = 0; s < vh::kVoiceSlots; ++s) {
            vh::voice v;
            v.ID = "voice " + std::to_string(s);
            v.Clip = &clip;
            v.Step = 44100.0 / 48000.0; // 0.91875
            v.Gain = 0.05;
            vh::MixerTestView::put(h.mixer, s, std::move(v));
        }
        // Rewound well before the first voice could reach the clip's end.
        const double perBuffer = 0.91875 * static_cast<double>(frames);
        rewindEvery = vh::roundToInt64(std::floor(80000.0 / perBuffer));
        rewind();
        h.cycle.open();
    }

    void rewind() {
        for (int s = 0; s < vh::kVoiceSlots; ++s)
            vh::MixerTestView::stored(h.mixer, s).Position = 0.37 * s;
    }

    // What the driver does before a callback: the half's input addresses.
    void point(int b, int half) {
        for (int c = 0; c < kInputs; ++c) {
            const auto addr = reinterpret_cast<uintptr_t>(inputs[c][static_cast<size_t>(b)].data());
            (half ? h.session.driverless().buffers[static_cast<size_t>(c)].Buffer1
                  : h.session.driverless().buffers[static_cast<size_t>(c)].Buffer0) = addr;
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
        rig.h.cycle.run(static_cast<uintptr_t>(half));
        benchmark::DoNotOptimize(rig.outputs[0][half].data());
        b = (b + 1) % kHalves;
        if (++sinceRewind == rig.rewindEvery) {
            rig.rewind();
            sinceRewind = 0;
        }
        rig.h.reporter.wake.tryTake();
    }
    if (!rig.h.mixer.finished().empty()) state.SkipWithError("a voice finished");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BufferCycleFullLoad)->Arg(64)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BufferCycleFullLoad)->Arg(64);
BENCHMARK(BM_BufferCycleFullLoad)->Arg(512);

// A 16-bit mono WAV of `frames` frames at 44.1 kHz, written for PLAY.
std::string writeClip(int frames) {
    const std::string path = std::filesystem::temp_directory_path() /
                             ("engine_bench_clip_" + std::to_string(::getpid()) + ".wav");
    std::string bytes;
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const uint32_t data = static_cast<uint32_t>(frames) * 2;
    bytes += "RIFF";
    put(36 + data, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(44100, 4);
    put(88200, 4);
    put(2, 2);
    put(16, 2);
    bytes += "data";
    put(data, 4);
    for (int i = 0; i < frames; ++i) put(static_cast<uint32_t>(1000 * (i % 7)), 2);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The buffer cycle's worst case while another thread issues PLAY, GAIN,
// STOPVOICE, TRIGGERS and STATE as fast as it can: every cycle timed alone,
// over 100,000 cycles of 64 frames per iteration. The callback must never
// wait on the command thread, so the tail stays near the full-load cost.
void BM_BufferCycleUnderCommands(benchmark::State& state) {
    CycleRig rig(64);
    const std::string clip = writeClip(4410); // 0.1 s: voices keep ending
    if (!rig.h.preload(clip).ok()) state.SkipWithError("clip not loaded");
    constexpr int kCycles = 100000;
    std::vector<int64_t> nanos(kCycles);
    std::vector<int64_t> all;
    all.reserve(static_cast<size_t>(kCycles) * 4);
    int64_t commands = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread hammer([&] {
            const char* tables[2] = {
                "1,1,20,20000,35,180,1;2,2,40,8000,30,100,1;3,3,60,4000,35,180,1;"
                "4,4,20,20000,40,50,1;5,5,100,12000,35,180,1;6,6,20,20000,25,0,1;"
                "7,7,20,2000,35,180,1;8,8,200,20000,35,180,1",
                "1,1,30,15000,35,180,1;2,2,40,8000,30,100,1;3,3,60,4000,35,180,1;"
                "4,4,20,20000,40,50,1;5,5,100,12000,35,180,1;6,6,20,20000,25,0,1;"
                "7,7,20,2000,35,180,1;8,8,200,20000,35,180,1"};
            // Ids made once: the hammer spends its time in the engine's calls.
            std::vector<std::string> ids;
            for (int k = 0; k < 80; ++k)
                ids.push_back(std::string(1, 'v').append(std::to_string(k)));
            int64_t i = 0;
            while (!done.load(std::memory_order_relaxed)) {
                (void)rig.h.play(ids[static_cast<size_t>(i % 80)], clip, 0.5);
                rig.h.setVoiceGain(ids[static_cast<size_t>((i * 7) % 80)], 0.25);
                if (i % 3 == 0) rig.h.stopVoice(ids[static_cast<size_t>((i * 5) % 80)]);
                if (i % 16 == 0) rig.h.setTriggers(tables[(i / 16) % 2]);
                benchmark::DoNotOptimize(rig.h.state());
                ++i;
            }
            commands += i;
        });
        for (int n = 0; n < kCycles; ++n) {
            const int half = n & 1;
            rig.point(n % kHalves, half);
            const auto t0 = std::chrono::steady_clock::now();
            rig.h.cycle.run(static_cast<uintptr_t>(half));
            const auto t1 = std::chrono::steady_clock::now();
            nanos[static_cast<size_t>(n)] =
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
            rig.h.reporter.wake.tryTake();
        }
        done = true;
        hammer.join();
        all.insert(all.end(), nanos.begin(), nanos.end());
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
        return static_cast<double>(
                   all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))]) /
               1000.0;
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["p99.9_us"] = at(0.999);
    state.counters["max_us"] = static_cast<double>(all.back()) / 1000.0;
    state.counters["cycles"] = static_cast<double>(all.size());
    state.counters["commands"] = static_cast<double>(commands);
    std::remove(clip.c_str());
}
BENCHMARK(BM_BufferCycleUnderCommands)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The full-load cycle of 64 frames with and without a RECORD take of the
// eight inputs and the mix (10 channels, 24-bit), in the same run: two
// engines side by side, 64 cycles of each in turn per iteration, timed in
// the thread's CPU time.
// The take's writer is held off and the benchmark empties the ring itself
// (a pop per cycle, inside the timing), so the cycle never meets a full
// ring. Counters: the mean cycle without and with the take, the cost the
// take adds, and that cost as a share of the cycle without the take and of
// the buffer period (64 frames at 48 kHz, 1333 us). The writer's work
// (converting and interleaving the samples) is not in it: it runs on its
// own thread.
void BM_BufferCycleRecordingCost(benchmark::State& state) {
    CycleRig plain(64);
    CycleRig recorded(64);
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("engine_bench_take_" + std::to_string(::getpid()) + ".wav"))
                                 .string();
    vh::RecorderTestView::pauseWriter(recorded.h.recorder, true);
    std::atomic<bool> armed{false};
    bool ok = false;
    std::thread command([&] {
        ok = recorded.h.record(path, "1,2,3,4,5,6,7,8,mix", "24").ok();
        armed = true;
    });
    for (int b = 0; !armed.load(); b = (b + 1) % kHalves) {
        recorded.rewind(); // however long RECORD takes, no voice ends
        recorded.point(b, b & 1);
        recorded.h.cycle.run(static_cast<uintptr_t>(b & 1));
        vh::RecorderTestView::discard(recorded.h.recorder);
    }
    command.join();
    if (!ok) state.SkipWithError("RECORD refused");

    // The thread's own CPU time: a machine busy with other work does not
    // count in it.
    auto cpuNanos = [] {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    };
    int64_t plainNanos = 0, recordedNanos = 0, cycles = 0;
    // Both engines' voices from the same places: arming ran a few cycles.
    plain.rewind();
    recorded.rewind();
    int64_t sinceRewind = 0;
    for (auto _ : state) {
        // A run of 64 cycles of each engine in turn, so that neither pays
        // for the other's data in the caches more than once a run.
        for (CycleRig* rig : {&plain, &recorded}) {
            const int64_t t0 = cpuNanos();
            for (int b = 0; b < kHalves; ++b) {
                rig->point(b, b & 1);
                rig->h.cycle.run(static_cast<uintptr_t>(b & 1));
                rig->h.reporter.wake.tryTake();
                if (rig == &recorded) vh::RecorderTestView::discard(recorded.h.recorder);
            }
            (rig == &plain ? plainNanos : recordedNanos) += cpuNanos() - t0;
        }
        cycles += kHalves;
        sinceRewind += kHalves;
        if (sinceRewind + kHalves > plain.rewindEvery) {
            plain.rewind();
            recorded.rewind();
            sinceRewind = 0;
        }
    }
    if (!plain.h.mixer.finished().empty() || !recorded.h.mixer.finished().empty())
        state.SkipWithError("a voice finished");
    if (vh::RecorderTestView::ringUsed(recorded.h.recorder) != 0)
        state.SkipWithError("ring not emptied");
    const double plainMean = static_cast<double>(plainNanos) / static_cast<double>(cycles);
    const double recordedMean = static_cast<double>(recordedNanos) / static_cast<double>(cycles);
    const double periodNanos = 64.0 / 48000.0 * 1e9;
    state.counters["plain_ns"] = plainMean;
    state.counters["recording_ns"] = recordedMean;
    state.counters["added_ns"] = recordedMean - plainMean;
    state.counters["added_pct_of_cycle"] = 100.0 * (recordedMean - plainMean) / plainMean;
    state.counters["added_pct_of_period"] = 100.0 * (recordedMean - plainMean) / periodNanos;
    state.counters["dropped"] = static_cast<double>(recorded.h.recorder.dropped());
    // The take's file: the discarded frames become silence when the writer
    // goes on; it is removed at once.
    vh::RecorderTestView::pauseWriter(recorded.h.recorder, false);
    (void)recorded.h.record("", "", "");
    std::remove(path.c_str());
}
BENCHMARK(BM_BufferCycleRecordingCost)->Iterations(4000)->Repetitions(3);

// --- against the plain loops ---------------------------------------------------
//
// The detector pass and the output pass written out plainly, one trigger and
// one frame at a time, as the algorithm reads: one filter step after the
// other (the state in locals, the Int32LSB samples read inline), one voice
// after the other in each frame, each frame's sums stored through the
// codec's per-sample rule. They run on the same inputs, the same
// voices and the same trigger settings as the engine's passes, in the same
// process, in turn with them; the counters give each side's mean per cycle in
// the thread's CPU time and `ratio`, the plain loop's time over the
// engine's (above 1: the engine is faster).

struct PlainLoops {
    struct Voice {
        const vh::waveClip* clip = nullptr;
        double position = 0, step = 0, gain = 0;
        int64_t count = 0, channels = 0; // the clip's, taken when the voice starts
    };

    CycleRig& rig;
    std::vector<vh::trigger> triggers; // the engine's settings, its own state
    Voice voices[vh::kVoiceSlots];
    std::atomic<int32_t> levels[kInputs], ons[kInputs], edges[kInputs];
    std::vector<int32_t> outputs[kOutputs][2];
    vh::platform::WakeChannel wake;

    explicit PlainLoops(CycleRig& r) : rig(r), triggers(r.h.triggers.table()) {
        for (auto& side : outputs)
            for (auto& half : side) half.assign(static_cast<size_t>(rig.frames), 0);
        rewind();
    }

    void rewind() {
        for (int s = 0; s < vh::kVoiceSlots; ++s) {
            const vh::voice& v = vh::MixerTestView::stored(rig.h.mixer, s);
            voices[s] = Voice{v.Clip, 0.37 * s, v.Step, v.Gain, v.Clip->Frames(), v.Clip->Channels};
        }
    }

    // Whether both sides came to the same results: the same levels and on
    // states, and the same output words in both halves. Both have run the
    // same buffers, so they must have.
    bool sameLevels() const {
        for (int i = 0; i < kInputs; ++i)
            if (levels[i].load() != rig.h.triggers.results().level(i) ||
                ons[i].load() != rig.h.triggers.results().on(i))
                return false;
        return true;
    }
    bool sameOutputs() const {
        for (int k = 0; k < kOutputs; ++k)
            for (int half = 0; half < 2; ++half)
                if (outputs[k][half] != rig.outputs[k][half]) return false;
        return true;
    }

    // The level detector's step for every position, on input buffer b.
    void detect(int b) {
        const int64_t frames = rig.frames;
        for (size_t i = 0; i < triggers.size() && i < kInputs; ++i) {
            vh::trigger& t = triggers[i];
            const int64_t k = t.InputChannel - 1;
            const int32_t* p = rig.inputs[k][static_cast<size_t>(b)].data();
            // The filter's state in locals, so the compiler keeps it in
            // registers; Int32LSB read inline, as the codec reads it.
            vh::bandFilter& f = t.Filter;
            const double hpA = f.hpAlpha, lpA = f.lpAlpha;
            double hpIn[2] = {f.hpPrevIn[0], f.hpPrevIn[1]};
            double hpOut[2] = {f.hpPrevOut[0], f.hpPrevOut[1]};
            double lp[2] = {f.lpOut[0], f.lpOut[1]};
            double peak = 0, sum = 0;
            for (int64_t j = 0; j < frames; ++j) {
                double x = static_cast<double>(p[j]) * (1.0 / 2147483648.0);
                for (int s = 0; s < 2; ++s) {
                    const double h = (hpOut[s] + x - hpIn[s]) * hpA;
                    hpIn[s] = x;
                    hpOut[s] = h;
                    const double y = lp[s] + (h - lp[s]) * lpA;
                    lp[s] = y;
                    x = y;
                }
                if (std::fabs(x) > peak) peak = std::fabs(x);
                sum = sum + x * x;
            }
            for (int s = 0; s < 2; ++s) {
                f.hpPrevIn[s] = hpIn[s];
                f.hpPrevOut[s] = hpOut[s];
                f.lpOut[s] = lp[s];
            }
            const double level = vh::levelCurve(std::sqrt(sum / static_cast<double>(frames)), peak);
            levels[i].store(vh::roundToInt32(level), std::memory_order_release);
            t.FramesSinceFire += frames;
            const int32_t edge =
                vh::advanceTrigger(t, level, vh::retriggerFrames(t.RetrigMs, 48000));
            ons[i].store(t.On ? 1 : 0, std::memory_order_release);
            if (edge != 0) {
                edges[i].store(edge, std::memory_order_release);
                wake.send();
            }
        }
    }

    // The output pass, frame by frame, into output half `half`.
    void mix(int half) {
        for (int64_t i = 0; i < rig.frames; ++i) {
            double left = 0, right = 0;
            for (Voice& v : voices) {
                if (v.clip == nullptr) continue;
                const int64_t count = v.count, channels = v.channels;
                const int64_t p = static_cast<int64_t>(std::trunc(v.position));
                if (p >= count) {
                    v.clip = nullptr;
                    continue;
                }
                const int64_t q = p + 1 < count ? p + 1 : p;
                const double t = v.position - static_cast<double>(p);
                const float* data = v.clip->Data.data();
                const double a0 = data[p * channels], a1 = data[q * channels];
                const double b0 = channels >= 2 ? data[p * channels + 1] : a0;
                const double b1 = channels >= 2 ? data[q * channels + 1] : a1;
                const double l = ((a1 - a0) * t + a0) * v.gain;
                const double r = ((b1 - b0) * t + b0) * v.gain;
                v.position += v.step;
                left += l;
                right += r;
                if (v.position >= static_cast<double>(count)) v.clip = nullptr;
            }
            for (int k = 0; k < kOutputs; ++k)
                vh::writeSample(outputs[k][half].data(), i, vh::Int32LSB, k == 0 ? left : right);
        }
    }
};

int64_t threadCpuNanos() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Runs of kHalves cycles of each side in turn, so that neither pays for the
// other's data in the caches more than once a run; `second` runs first every
// other time, `between` after each pair of runs. Sets the counters: both sides' mean per cycle in
// microseconds and the ratio of the second's time over the first's.
template <typename First, typename Second, typename Between>
void inTurn(benchmark::State& state, const char* firstName, const char* secondName, First first,
            Second second, Between between) {
    int64_t firstNanos = 0, secondNanos = 0, cycles = 0;
    bool firstFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool one = (side == 0) == firstFirst;
            const int64_t t0 = threadCpuNanos();
            for (int b = 0; b < kHalves; ++b) one ? first(b) : second(b);
            (one ? firstNanos : secondNanos) += threadCpuNanos() - t0;
        }
        firstFirst = !firstFirst;
        cycles += kHalves;
        between(); // untimed, once both sides ran their cycles
    }
    const double n = static_cast<double>(cycles);
    state.counters[std::string(firstName) + "_us"] = static_cast<double>(firstNanos) / n / 1000;
    state.counters[std::string(secondName) + "_us"] = static_cast<double>(secondNanos) / n / 1000;
    state.counters["ratio"] = static_cast<double>(secondNanos) / static_cast<double>(firstNanos);
}

// The detector pass of eight level-mode triggers on 64 frames against the
// plain loop.
void BM_AgainstPlainDetector(benchmark::State& state) {
    CycleRig rig(64);
    PlainLoops plain(rig);
    inTurn(
        state, "engine", "plain",
        [&](int b) {
            rig.point(b, b & 1);
            vh::BufferCycleTestView::detect(rig.h.cycle, static_cast<uintptr_t>(b & 1));
            rig.h.reporter.wake.tryTake();
        },
        [&](int b) {
            plain.detect(b);
            plain.wake.tryTake();
        },
        [] {});
    if (!plain.sameLevels()) state.SkipWithError("the plain loop measured other levels");
}
BENCHMARK(BM_AgainstPlainDetector)->MinTime(2.0);

// The output pass of 64 stereo voices into two Int32LSB outputs of 64 frames
// against the plain loop.
void BM_AgainstPlainOutput(benchmark::State& state) {
    CycleRig rig(64);
    PlainLoops plain(rig);
    int64_t passes = 0;
    inTurn(
        state, "engine", "plain",
        [&](int b) { vh::BufferCycleTestView::output(rig.h.cycle, static_cast<uintptr_t>(b & 1)); },
        [&](int b) { plain.mix(b & 1); },
        [&] {
            if ((passes += kHalves) + kHalves > rig.rewindEvery) {
                rig.rewind();
                plain.rewind();
                passes = 0;
            }
        });
    if (!rig.h.mixer.finished().empty()) state.SkipWithError("a voice finished");
    if (!plain.sameOutputs()) state.SkipWithError("the plain loop wrote other samples");
}
BENCHMARK(BM_AgainstPlainOutput)->MinTime(2.0);

// The whole buffer cycle (eight triggers, 64 voices, 64 frames) against both
// plain loops one after the other.
void BM_AgainstPlainCycle(benchmark::State& state) {
    CycleRig rig(64);
    PlainLoops plain(rig);
    int64_t passes = 0;
    inTurn(
        state, "engine", "plain",
        [&](int b) {
            rig.point(b, b & 1);
            rig.h.cycle.run(static_cast<uintptr_t>(b & 1));
            rig.h.reporter.wake.tryTake();
        },
        [&](int b) {
            plain.detect(b);
            plain.wake.tryTake();
            plain.mix(b & 1);
        },
        [&] {
            if ((passes += kHalves) + kHalves > rig.rewindEvery) {
                rig.rewind();
                plain.rewind();
                passes = 0;
            }
        });
    if (!rig.h.mixer.finished().empty()) state.SkipWithError("a voice finished");
    if (!plain.sameLevels() || !plain.sameOutputs())
        state.SkipWithError("the plain loops came to other results");
}
BENCHMARK(BM_AgainstPlainCycle)->MinTime(2.0);

// The engine's detector pass in drum mode against the same pass in level
// mode; here `ratio` is drum mode's time over the level detector's.
void BM_DrumAgainstLevel(benchmark::State& state) {
    CycleRig level(64);
    CycleRig drum(64, true);
    inTurn(
        state, "level", "drum",
        [&](int b) {
            level.point(b, b & 1);
            vh::BufferCycleTestView::detect(level.h.cycle, static_cast<uintptr_t>(b & 1));
            level.h.reporter.wake.tryTake();
        },
        [&](int b) {
            drum.point(b, b & 1);
            vh::BufferCycleTestView::detect(drum.h.cycle, static_cast<uintptr_t>(b & 1));
            drum.h.reporter.wake.tryTake();
        },
        [] {});
}
BENCHMARK(BM_DrumAgainstLevel)->MinTime(2.0);

} // namespace
