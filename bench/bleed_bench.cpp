// The bleed canceller on eight inputs with a full profile (every ordered
// pair, 16 taps each), per 64-frame block, to be set beside
// BM_DetectorPass8xDrum and BM_DetectorPass8xDrumCrosstalk of the same run;
// and the learner on an eight-position calibration take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "bleed/bleed_canceller.hpp"
#include "bleed/bleed_learner.hpp"

namespace {

constexpr int kInputs = 8;
constexpr int64_t kRate = 48000;

vh::bleedProfile fullProfile() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    vh::bleedProfile p;
    p.Positions.assign(kInputs, {-66, 20, -3, true});
    for (int s = 0; s < kInputs; ++s)
        for (int d = 0; d < kInputs; ++d) {
            if (s == d) continue;
            vh::bleedPath b{s, d, 14 + static_cast<int>(130 * u(rng)), -20, -30, {}};
            const double g = std::pow(10.0, (-32 + 10 * u(rng)) / 20), a = 0.3 + 0.4 * u(rng);
            for (int k = 0; k < 16; ++k) b.Taps.push_back(g * a * std::pow(1 - a, k));
            p.Paths.push_back(b);
        }
    return p;
}

void runCanceller(benchmark::State& state, int rounds) {
    const int64_t frames = state.range(0);
    vh::bleedCanceller c(fullProfile(), rounds);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 0.1);
    std::vector<std::vector<double>> in(kInputs, std::vector<double>(static_cast<size_t>(frames)));
    std::vector<std::vector<double>> io = in;
    for (auto& x : in)
        for (double& v : x) v = noise(rng);
    std::vector<double*> ptr(kInputs);
    for (int k = 0; k < kInputs; ++k)
        ptr[static_cast<size_t>(k)] = io[static_cast<size_t>(k)].data();
    for (auto _ : state) {
        for (int k = 0; k < kInputs; ++k) io[static_cast<size_t>(k)] = in[static_cast<size_t>(k)];
        c.process(ptr.data(), frames);
        benchmark::DoNotOptimize(io[0][0]);
    }
    state.counters["exact"] = c.exact() ? 1 : 0;
    state.SetItemsProcessed(state.iterations() * frames * kInputs);
}

// The exact inverse (what an ordinary kit's profile gets) ...
void BM_BleedCancel8Full(benchmark::State& state) {
    runCanceller(state, 0);
}
// ... and the rounds of subtraction a profile gets whose loop could run away.
void BM_BleedCancel8FullRounds(benchmark::State& state) {
    runCanceller(state, vh::bleedCanceller::kRounds);
}
BENCHMARK(BM_BleedCancel8Full)->Arg(64)->Arg(512);
BENCHMARK(BM_BleedCancel8FullRounds)->Arg(64);

// Eight positions: half a second of silence, then each drum alone ten
// times from soft to hard, 400 ms apart, every drum bleeding into every
// other input; drum mode finds the hits.
void BM_BleedLearn8(benchmark::State& state) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> noise(0, 1);
    std::vector<std::vector<double>> drums;
    for (int d = 0; d < kInputs; ++d) {
        std::vector<double> s(static_cast<size_t>(kRate * 3 / 10));
        double lp = 0;
        const double pitch = 50 + 60 * d, decay = 0.03 + 0.02 * d, bright = 0.1 + 0.1 * d;
        for (size_t k = 0; k < s.size(); ++k) {
            const double t = static_cast<double>(k) / kRate;
            lp += (noise(rng) * 0.3 - lp) * bright;
            s[k] = std::exp(-t / decay) * (0.6 * std::sin(6.283185307179586 * pitch * t) + lp);
        }
        drums.push_back(std::move(s));
    }
    const int64_t length = kRate / 2 + kInputs * (10 * kRate * 4 / 10 + kRate) + kRate;
    vh::calibrationTake take;
    take.Rate = kRate;
    take.Inputs.assign(kInputs, std::vector<double>(static_cast<size_t>(length), 0));
    int64_t at = kRate / 2;
    for (int d = 0; d < kInputs; ++d) {
        for (int h = 0; h < 10; ++h) {
            const double gain = std::pow(10.0, (-24 + 24.0 * h / 9) / 20);
            for (int dst = 0; dst < kInputs; ++dst) {
                const double g = dst == d ? 1 : std::pow(10.0, (-30 + 20 * u(rng)) / 20);
                const int64_t delay = dst == d ? 0 : 14 + static_cast<int64_t>(130 * u(rng));
                const double a = dst == d ? 1 : 0.3 + 0.4 * u(rng);
                double v = 0;
                auto& out = take.Inputs[static_cast<size_t>(dst)];
                for (size_t k = 0; k < drums[static_cast<size_t>(d)].size(); ++k) {
                    v += (gain * drums[static_cast<size_t>(d)][k] - v) * a;
                    out[static_cast<size_t>(at + delay) + k] += g * v;
                }
            }
            at += kRate * 4 / 10;
        }
        at += kRate;
    }
    for (auto& x : take.Inputs)
        for (double& v : x) v += 5e-4 * noise(rng);
    int learned = 0;
    for (auto _ : state) {
        const vh::Result<vh::bleedProfile> p = vh::learnBleed(take);
        learned = 0;
        if (p.ok())
            for (const auto& q : p.value().Positions) learned += q.Learned;
        benchmark::DoNotOptimize(learned);
    }
    state.counters["learned"] = learned;
    state.counters["take_s"] = static_cast<double>(length) / kRate;
}
BENCHMARK(BM_BleedLearn8)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
