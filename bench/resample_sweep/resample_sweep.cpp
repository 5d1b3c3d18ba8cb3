// Measures rate conversion of a 44.1 kHz sine sweep played on a 48 kHz
// device, three ways side by side:
//   band    resampleBand (libsoxr, very high quality), as clips are loaded
//   linear  the voices' straight-line interpolation at step 44100/48000
//   sox     `sox ... rate -v 48000`, the reference
// For each analysis frame the sweep's own frequency is known. The figures:
//   spur     the strongest component in 20 Hz - 20 kHz outside the sweep's
//            own band, against the sweep's peak (imaging and aliasing), dB
//   vs sox   the sweep's level against sox's in the same frame, 20 Hz -
//            18 kHz (largest difference, dB), and the residual band - sox
//            against the sweep, dB
// Usage: resample_sweep [seconds (default 40)] [work folder (default /tmp)]
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/sample_decoder.hpp"
#include "resample/band_resampler.hpp"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kFrom = 44100, kTo = 48000;
constexpr double kLow = 20, kHigh = 20000, kCompareHigh = 18000;
constexpr int kN = 16384;    // analysis frame
constexpr double kBeta = 24; // Kaiser window: side lobes far below 150 dB

void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * kPi / static_cast<double>(len);
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k) {
                std::complex<double> w = std::polar(1.0, ang * static_cast<double>(k));
                auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
}

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 200; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

std::vector<double> kaiser(int n) {
    std::vector<double> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        double r = 2.0 * i / (n - 1) - 1;
        w[static_cast<size_t>(i)] = besselI0(kBeta * std::sqrt(1 - r * r)) / besselI0(kBeta);
    }
    return w;
}

// The straight-line interpolation the voices use, at a step of from/to.
std::vector<float> linear(const std::vector<float>& in) {
    const double step = static_cast<double>(kFrom) / kTo;
    std::vector<float> out;
    double position = 0;
    const double end = static_cast<double>(in.size());
    while (position < end) {
        size_t p = static_cast<size_t>(position);
        double t = position - static_cast<double>(p);
        double a = in[p], b = p + 1 < in.size() ? in[p + 1] : in[p];
        out.push_back(static_cast<float>((b - a) * t + a));
        position += step;
    }
    return out;
}

bool writeFloatWave(const std::string& path, const std::vector<float>& data, int rate) {
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size()));
    sf_close(f);
    return true;
}

struct Frame {
    double freq;     // the sweep's frequency at the frame's centre
    double peak;     // the sweep's peak bin, power
    double spur;     // strongest bin outside the sweep's band, power
    double spurFreq; // its frequency
    double residual; // power of (x - reference) in the sweep's band
};

// Frames hop by half a frame; the sweep's frequency at a time t seconds is
// f0 + (f1 - f0) t / T.
std::vector<Frame> analyse(const std::vector<float>& x, const std::vector<float>* reference,
                           double seconds) {
    const auto w = kaiser(kN);
    const double binHz = static_cast<double>(kTo) / kN;
    // The sweep moves by rate * frame length during a frame; its band is
    // that plus the window's main lobe (about 8 bins each side at beta 24).
    const double rate = (kHigh - kLow) / seconds;
    const double halfBand = rate * kN / kTo / 2 + 10 * binHz;
    std::vector<Frame> frames;
    std::vector<std::complex<double>> a(kN), d(kN);
    for (size_t start = 0; start + kN <= x.size(); start += kN / 2) {
        const double t = (static_cast<double>(start) + kN / 2.0) / kTo;
        const double f = kLow + rate * t;
        if (f - halfBand < kLow || f + halfBand > kHigh) continue;
        for (int i = 0; i < kN; ++i) {
            const double s = x[start + static_cast<size_t>(i)];
            a[static_cast<size_t>(i)] = s * w[static_cast<size_t>(i)];
            if (reference)
                d[static_cast<size_t>(i)] =
                    (s - (*reference)[start + static_cast<size_t>(i)]) * w[static_cast<size_t>(i)];
        }
        fft(a);
        if (reference) fft(d);
        Frame fr{f, 0, 0, 0, 0};
        for (int k = 1; k < kN / 2; ++k) {
            const double hz = k * binHz;
            const double p = std::norm(a[static_cast<size_t>(k)]);
            if (std::fabs(hz - f) <= halfBand) {
                fr.peak = std::max(fr.peak, p);
                if (reference)
                    fr.residual = std::max(fr.residual, std::norm(d[static_cast<size_t>(k)]));
            } else if (hz >= kLow && hz <= kHigh && p > fr.spur) {
                fr.spur = p;
                fr.spurFreq = hz;
            }
        }
        frames.push_back(fr);
    }
    return frames;
}

double dB(double powerRatio) {
    return 10 * std::log10(std::max(powerRatio, 1e-30));
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 40;
    const std::string work = argc > 2 ? argv[2] : "/tmp";
    // The sweep at -6 dBFS, with 50 ms fades so its ends add no splatter.
    const size_t n = static_cast<size_t>(seconds * kFrom);
    vh::waveClip clip;
    clip.Channels = 1;
    clip.SampleRate = kFrom;
    clip.Data.resize(n);
    const double rate = (kHigh - kLow) / seconds;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kFrom;
        const double phase = 2 * kPi * (kLow * t + rate * t * t / 2);
        const double fade = std::min({1.0, t / 0.05, (seconds - t) / 0.05});
        clip.Data[i] = static_cast<float>(0.5 * fade * std::sin(phase));
    }

    auto band = vh::resampleBand(clip, kTo);
    if (!band.ok()) {
        std::fprintf(stderr, "%s\n", band.error().c_str());
        return 1;
    }
    const std::vector<float> lin = linear(clip.Data);

    const std::string in = work + "/resample_sweep_44100.wav";
    const std::string out = work + "/resample_sweep_sox_48000.wav";
    if (!writeFloatWave(in, clip.Data, kFrom)) return 1;
    const std::string cmd = "sox '" + in + "' -e floating-point -b 32 '" + out + "' rate -v 48000";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "sox failed: %s\n", cmd.c_str());
        return 1;
    }
    auto sox = vh::kit::decodeSample(out);
    if (!sox.ok()) {
        std::fprintf(stderr, "%s\n", sox.error().c_str());
        return 1;
    }
    const auto& ref = sox.value().Data;
    const size_t common = std::min({band.value().Data.size(), lin.size(), ref.size()});
    std::vector<float> b(band.value().Data.begin(), band.value().Data.begin() + common);
    std::vector<float> l(lin.begin(), lin.begin() + common);
    std::vector<float> r(ref.begin(), ref.begin() + common);

    auto fb = analyse(b, &r, seconds);
    auto fl = analyse(l, &r, seconds);
    auto fs = analyse(r, nullptr, seconds);
    std::printf("44.1 kHz sweep %g Hz - %g Hz over %g s at -6 dBFS, played at 48 kHz\n", kLow,
                kHigh, seconds);
    std::printf("frames of %d samples (Kaiser beta %g), %zu frames\n\n", kN, kBeta, fb.size());
    std::printf("%-10s %-9s %-9s %-9s | %-14s %-14s\n", "sweep Hz", "band", "linear", "sox",
                "band-sox dB", "linear-sox dB");
    std::printf("%-10s %-9s %-9s %-9s | %-14s %-14s\n", "", "spur dB", "spur dB", "spur dB",
                "level/resid", "level/resid");
    double worstB = -999, worstL = -999, worstS = -999, levelB = 0, levelL = 0, residB = -999,
           residL = -999, worstBf = 0, worstLf = 0;
    size_t next = 0;
    for (size_t i = 0; i < fb.size(); ++i) {
        const double sb = dB(fb[i].spur / fb[i].peak), sl = dB(fl[i].spur / fl[i].peak),
                     ss = dB(fs[i].spur / fs[i].peak);
        const double lb = dB(fb[i].peak / fs[i].peak), ll = dB(fl[i].peak / fs[i].peak);
        const double rb = dB(fb[i].residual / fs[i].peak), rl = dB(fl[i].residual / fs[i].peak);
        if (sb > worstB) worstB = sb, worstBf = fb[i].freq;
        if (sl > worstL) worstL = sl, worstLf = fl[i].freq;
        worstS = std::max(worstS, ss);
        if (fb[i].freq <= kCompareHigh) {
            if (std::fabs(lb) > std::fabs(levelB)) levelB = lb;
            if (std::fabs(ll) > std::fabs(levelL)) levelL = ll;
            residB = std::max(residB, rb);
            residL = std::max(residL, rl);
        }
        // About twenty rows across the sweep.
        if (i == next || i + 1 == fb.size()) {
            std::printf("%-10.0f %-9.1f %-9.1f %-9.1f | %+6.3f/%-7.1f %+6.3f/%-7.1f\n", fb[i].freq,
                        sb, sl, ss, lb, rb, ll, rl);
            next += std::max<size_t>(1, fb.size() / 20);
        }
    }
    std::printf("\nworst spur in 20 Hz - 20 kHz against the sweep:\n");
    std::printf("  band    %7.1f dB (sweep at %.0f Hz)\n", worstB, worstBf);
    std::printf("  linear  %7.1f dB (sweep at %.0f Hz)\n", worstL, worstLf);
    std::printf("  sox -v  %7.1f dB\n", worstS);
    std::printf("level against sox -v, 20 Hz - 18 kHz, largest difference:\n");
    std::printf("  band    %+8.4f dB   residual %7.1f dB below the sweep\n", levelB, -residB);
    std::printf("  linear  %+8.4f dB   residual %7.1f dB below the sweep\n", levelL, -residL);
    const bool pass = worstB <= -90 && std::fabs(levelB) <= 0.1;
    std::printf("goals (spur <= -90 dB, within 0.1 dB of sox): %s\n", pass ? "met" : "NOT met");
    return pass ? 0 : 2;
}
