// Clip loading against libsndfile on the same 100 MB files, and the output
// pass with a full voice table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "playback/wave_loader.hpp"

#if defined(ENGINE_HAVE_SNDFILE)
#include <sndfile.h>
#endif

namespace {

// --- clip loading --------------------------------------------------------------

constexpr uint64_t kFileBytes = 100ull * 1024 * 1024;

// Low byte first whatever the host's byte order, as WAV fields need: 48000 (0xBB80) goes out as 80
// BB.
void put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// A stereo PCM file of about 100 MB of noise, written once per run.
const std::string& testFile(int bits) {
    // One flag per bit depth, so a run filtered to one depth writes only that file. Later calls
    // return the path at once.
    static std::once_flag once16, once24;
    static std::string path16 = "/tmp/vh-bench-stereo16.wav";
    static std::string path24 = "/tmp/vh-bench-stereo24.wav";
    std::string& path = bits == 16 ? path16 : path24;
    std::call_once(bits == 16 ? once16 : once24, [&] {
        const uint32_t blockAlign = 2 * static_cast<uint32_t>(bits) / 8;
        // Rounded down to whole frames. At 24 bits a frame is 6 bytes, so 104857600 becomes
        // 104857596; at 16 bits (4 bytes) nothing is lost.
        const uint32_t dataBytes = static_cast<uint32_t>(kFileBytes / blockAlign * blockAlign);
        std::string head = "RIFF";
        // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8
        // for the data chunk's header make 36.
        put32(head, 36 + dataBytes);
        head += "WAVEfmt ";
        put32(head, 16);
        put16(head, 1);
        put16(head, 2);
        put32(head, 48000);
        put32(head, 48000 * blockAlign);
        put16(head, blockAlign);
        put16(head, static_cast<uint32_t>(bits));
        head += "data";
        put32(head, dataBytes);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        // The fixed seed gives the same noise in every run, so timings compare across runs.
        std::mt19937_64 rng(42);
        std::vector<uint64_t> block(1 << 16);
        for (uint64_t written = 0; written < dataBytes;) {
            for (auto& w : block) w = rng();
            // The block holds 512 KiB. The last write is cut to what remains, 524284 bytes for the
            // 24-bit file, so the data matches the size in the header.
            const uint64_t n = std::min<uint64_t>(block.size() * 8, dataBytes - written);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            written += n;
        }
    });
    return path;
}

size_t loadWithEngine(const std::string& path) {
    vh::Result<vh::waveClip> clip = vh::loadWave(path);
    if (!clip.ok()) std::fprintf(stderr, "loadWave: %s\n", clip.error().c_str());
    return clip.ok() ? clip.value().Data.size() : 0;
}

#if defined(ENGINE_HAVE_SNDFILE)
// What a host would do with libsndfile to hold a whole clip in memory.
size_t loadWithSndfile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0;
    // Holds interleaved samples, frames times channels. Allocating, zero-filling and freeing it
    // fall inside the measured time.
    std::vector<float> data(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, data.data(), info.frames);
    sf_close(file);
    // Only the size is returned, so this keeps the compiler from treating the decoded samples as
    // unused.
    benchmark::DoNotOptimize(data.data());
    return data.size();
}
#endif

void BM_LoadWave(benchmark::State& state) {
    // Fetched before the loop, so writing the file on first use is not timed.
    const std::string& path = testFile(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(loadWithEngine(path));
    // The rate counts bytes of the file, not of the decoded floats.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
// Wall-clock time, so waiting for the disk counts as well as CPU work.
BENCHMARK(BM_LoadWave)->Arg(24)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(ENGINE_HAVE_SNDFILE)
void BM_LoadSndfile(benchmark::State& state) {
    const std::string& path = testFile(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(loadWithSndfile(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_LoadSndfile)->Arg(24)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both loaders in turn on the same file, the order swapped every iteration;
// `ratio` is libsndfile's time over the engine's (above 1: the engine is
// faster).
void BM_LoadRatio(benchmark::State& state) {
    const std::string& path = testFile(static_cast<int>(state.range(0)));
    using clock = std::chrono::steady_clock;
    // Runs one load and returns its wall time in seconds.
    auto timed = [](auto load) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(load());
        return std::chrono::duration<double>(clock::now() - t0).count();
    };
    double engine = 0, sndfile = 0;
    // Alternating who goes first spreads evenly any gain the second load gets from a file already
    // cached by the first.
    bool engineFirst = true;
    for (auto _ : state) {
        if (engineFirst) {
            engine += timed([&] { return loadWithEngine(path); });
            sndfile += timed([&] { return loadWithSndfile(path); });
        } else {
            sndfile += timed([&] { return loadWithSndfile(path); });
            engine += timed([&] { return loadWithEngine(path); });
        }
        engineFirst = !engineFirst;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["engine_ms"] = 1000 * engine / n;
    state.counters["sndfile_ms"] = 1000 * sndfile / n;
    // A ratio of total times, so the iteration count cancels out: 3 s against 2 s gives 1.5.
    state.counters["ratio"] = sndfile / engine;
}
BENCHMARK(BM_LoadRatio)
    ->Arg(24)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(10.0);
#endif

// --- output pass ---------------------------------------------------------------

// 64 stereo voices of a 44.1 kHz clip on a 48 kHz engine (step 0.91875),
// two Int32LSB outputs of 64 frames.
void BM_OutputPass(benchmark::State& state) {
    constexpr int64_t kFrames = 64;
    constexpr int64_t kClipFrames = 1 << 18;
    vh::host h;
    h.session.driverless(48000);
    h.session.driverless().frames = kFrames;
    h.session.driverless().inputChannels = 0;
    h.session.driverless().outputChannels = 2;
    // Two channels with two halves of 64 samples each. Channel 1 has its halves at offsets 128 and
    // 192. The device keeps raw addresses into this vector, so it must not be resized afterwards.
    std::vector<int32_t> out(4 * kFrames);
    for (int k = 0; k < 2; ++k) {
        vh::asioBufferInfo info;
        info.ChannelNum = k;
        info.Buffer0 = reinterpret_cast<uintptr_t>(out.data() + 2 * k * kFrames);
        info.Buffer1 = reinterpret_cast<uintptr_t>(out.data() + (2 * k + 1) * kFrames);
        h.session.driverless().buffers.push_back(info);
        h.session.driverless().sampleTypes.push_back(vh::Int32LSB);
    }
    h.cycle.prepare();

    vh::waveClip clip;
    clip.Channels = 2;
    clip.SampleRate = 44100;
    clip.Data.resize(2 * kClipFrames);
    std::mt19937 rng(3);
    // Quiet enough that 64 voices at gain 0.5 sum to at most 64 * 0.02 * 0.5 = 0.64, below full
    // scale.
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    for (float& x : clip.Data) x = noise(rng);

    auto rewind = [&] {
        for (int s = 0; s < vh::kVoiceSlots; ++s) {
            vh::voice v;
            v.ID = "voice" + std::to_string(s);
            v.Clip = &clip;
            // The last of 64 voices starts at 62811. 3000 passes of 58.8 frames take it to 239211,
            // still inside the clip's 262144 frames. Raising the spacing, the step or the rewind
            // interval must keep that margin.
            v.Position = 997.0 * s; // each voice at its own place in the clip
            v.Step = 44100.0 / 48000.0;
            v.Gain = 0.5;
            vh::MixerTestView::put(h.mixer, s, std::move(v));
        }
    };
    rewind();
    h.cycle.open();

    // Each pass moves a voice by under 60 frames; rewinding all of them every
    // 3000 passes keeps every voice sounding and costs nothing measurable.
    int64_t pass = 0;
    for (auto _ : state) {
        // The low bit of the pass count alternates between the two buffer halves.
        vh::BufferCycleTestView::output(h.cycle, static_cast<uintptr_t>(pass & 1));
        if (++pass % 3000 == 0) rewind();
        benchmark::ClobberMemory();
    }
    h.cycle.close();
    // The voices point at the local clip, which is destroyed before the host declared above it, so
    // the slots are emptied first.
    for (int s = 0; s < vh::kVoiceSlots; ++s) vh::MixerTestView::empty(h.mixer, s);
    // A voice that ran out would make the remaining passes cheaper, so the result is reported as
    // an error instead.
    if (!h.mixer.finished().empty()) state.SkipWithError("a voice finished during the measurement");
}
BENCHMARK(BM_OutputPass)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
        // Takes the slowest of the ten repetitions, each already an average over its passes, so it
        // is not the slowest single pass.
        return *std::max_element(v.begin(), v.end());
    });

} // namespace
