// Onset evaluation: drum recordings synthesized from a sample kit, with
// known onset times, run through the engine's own detector pass in 64-frame
// buffers and scored hit by hit.
//
//   onset_eval [--kit DIR] [--seed N] [--hits N] [--softest DB] [--grid] [--aubio] [--verbose]
//              [--snr] [--spec ENTRY]...
//
// Two kinds of input: one drum per input (each drum of the kit on its own
// track) and the whole kit mixed onto one input. Hits come at random
// velocity layers and gains (--softest..0 dB, -24 by default) and spacings
// (60 ms up to 1.5 s on one drum, so many land in the tail of the one
// before), over light noise. A detection is the end of the buffer whose edge
// slot held an onset (or a retrigger); detections and hits are matched one to
// one within 50 ms. --aubio scores Debian's offline onset tool (aubioonset,
// high-frequency content, 256/64) on the same tracks, for comparison.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bleed/bleed_canceller.hpp"
#include "bleed/bleed_learner.hpp"
#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "playback/wave_loader.hpp"
#include "support/rounding.hpp"

namespace {

constexpr int64_t kRate = 48000;
constexpr int64_t kFrames = 64;
constexpr int64_t kWindow = kRate * 50 / 1000; // matching window, frames
double gSoftestDb = -24;                       // the softest hit's gain

// --- kit --------------------------------------------------------------------

struct Sample {
    std::string name;
    std::vector<double> s; // 48 kHz, mono, starting at the attack
};
struct Drum {
    std::string name;
    std::vector<Sample> layers;
};

// A kit sample through the engine's own WAV loader, mixed down to mono;
// empty on any failure.
std::vector<double> readMono(const std::string& path, int64_t& rate) {
    std::vector<double> out;
    vh::Result<vh::waveClip> clip = vh::loadWave(path);
    if (!clip.ok() || clip.value().Channels < 1) return out;
    const vh::waveClip& c = clip.value();
    rate = c.SampleRate;
    const int64_t channels = c.Channels;
    for (int64_t i = 0; i < c.Frames(); ++i) {
        double sum = 0;
        for (int64_t ch = 0; ch < channels; ++ch)
            sum += c.Data[static_cast<size_t>(i * channels + ch)];
        out.push_back(sum / static_cast<double>(channels));
    }
    return out;
}

// Linear interpolation to 48 kHz, as the engine's mixer steps a clip.
std::vector<double> to48k(const std::vector<double>& in, int64_t rate) {
    std::vector<double> out;
    const int64_t n = static_cast<int64_t>(in.size());
    for (int64_t i = 0;; ++i) {
        const int64_t num = i * rate;
        const int64_t idx = num / kRate;
        if (idx >= n) break;
        const double frac = static_cast<double>(num % kRate) / kRate;
        const double a = in[idx];
        const double b = idx + 1 < n ? in[idx + 1] : 0.0;
        out.push_back(a + (b - a) * frac);
    }
    return out;
}

// The onset of a sample is its first value within 40 dB of its peak.
std::vector<double> fromAttack(std::vector<double> s) {
    double peak = 0;
    for (double v : s) peak = std::max(peak, std::fabs(v));
    size_t first = 0;
    while (first < s.size() && std::fabs(s[first]) < peak * 0.01) ++first;
    s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(first));
    return s;
}

std::vector<Drum> loadKit(const std::string& dir) {
    static const char* const kLayers[] = {"Softest", "Soft", "Med", "Hard", "Hardest"};
    static const char* const kDrums[] = {"Kick",     "Snare",       "SnareRimshot", "SideStick",
                                         "Tom1",     "Tom2",        "TomFloor",     "HatClosed",
                                         "HatPedal", "HatSemiOpen", "HatOpen",      "Ride",
                                         "Bell",     "Crash",       "Splash",       "Cowbell"};
    std::vector<Drum> kit;
    auto add = [&](Drum& d, const std::string& file) {
        int64_t rate = 0;
        std::vector<double> raw = readMono(dir + "/" + file + ".wav", rate);
        if (raw.empty() || rate <= 0) return;
        d.layers.push_back({file, fromAttack(to48k(raw, rate))});
    };
    for (const char* name : kDrums) {
        Drum d{name, {}};
        for (const char* layer : kLayers) add(d, std::string(name) + "-" + layer);
        if (!d.layers.empty()) kit.push_back(std::move(d));
    }
    Drum ride24{"24Ride", {}};
    for (int k = 1; k <= 5; ++k) add(ride24, "24Ride-" + std::to_string(k));
    if (!ride24.layers.empty()) kit.push_back(std::move(ride24));
    // HandClap is left out: its recording is several claps in a row, not
    // one hit.
    return kit;
}

// --- tracks -----------------------------------------------------------------

struct Hit {
    bool isolated; // nothing else struck in the second before
    int64_t at;    // onset frame
    int drum;      // index in the kit
    int layer;
    double gainDb;
    double snrDb = 0; // single-drum tracks: see measureSnr
    double snrHiDb = 0;
};
struct Track {
    std::string name;
    std::vector<double> audio;
    std::vector<Hit> hits; // by time; in the mix, one per strike (first drum)
};

double spacingMs(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    const double r = u(rng);
    if (r < 0.25) return 60 + 60 * u(rng);
    if (r < 0.6) return 120 + 280 * u(rng);
    return 400 + 1100 * u(rng);
}

// How loud a hit is against what else sounds there (the tail of the ones
// before), over its first 5 ms: the hit's energy over the rest's, in dB, on
// the signal and on its first difference (which leans to the highs).
void measureSnr(const Track& t, Hit& h, const Sample& s, double gain) {
    const int64_t n = std::min<int64_t>(kRate * 5 / 1000, static_cast<int64_t>(s.s.size()));
    double hit = 0, rest = 0, hitHi = 0, restHi = 0, lastHit = 0, lastRest = 0;
    for (int64_t j = 0; j < n && h.at + j < static_cast<int64_t>(t.audio.size()); ++j) {
        const double a = gain * s.s[j];
        const double b = t.audio[h.at + j] - a;
        hit += a * a;
        rest += b * b;
        hitHi += (a - lastHit) * (a - lastHit);
        restHi += (b - lastRest) * (b - lastRest);
        lastHit = a;
        lastRest = b;
    }
    h.snrDb = 10 * std::log10((hit + 1e-30) / (rest + 1e-20));
    h.snrHiDb = 10 * std::log10((hitHi + 1e-30) / (restHi + 1e-20));
}

void place(Track& t, const Sample& s, int64_t at, double gain) {
    if (t.audio.size() < static_cast<size_t>(at) + s.s.size()) t.audio.resize(at + s.s.size(), 0);
    for (size_t j = 0; j < s.s.size(); ++j) t.audio[at + j] += gain * s.s[j];
}

void finish(Track& t, std::mt19937& rng) {
    t.audio.resize(t.audio.size() + kRate / 2, 0);
    t.audio.resize((t.audio.size() / kFrames + 1) * kFrames, 0);
    std::normal_distribution<double> noise(0, std::pow(10.0, -66.0 / 20)); // light noise
    for (double& v : t.audio) v += noise(rng);
}

Track drumTrack(const std::vector<Drum>& kit, int d, int hits, std::mt19937& rng) {
    Track t{kit[d].name, {}, {}};
    std::vector<const Sample*> placed;
    std::uniform_int_distribution<int> layer(0, static_cast<int>(kit[d].layers.size()) - 1);
    std::uniform_real_distribution<double> gain(gSoftestDb, 0);
    int64_t at = kRate / 4 + static_cast<int64_t>(rng() % kFrames);
    for (int h = 0; h < hits; ++h) {
        const Hit hit{t.hits.empty() || at - t.hits.back().at >= kRate, at, d, layer(rng),
                      gain(rng)};
        place(t, kit[d].layers[hit.layer], at, std::pow(10.0, hit.gainDb / 20));
        t.hits.push_back(hit);
        placed.push_back(&kit[d].layers[hit.layer]);
        at += static_cast<int64_t>(spacingMs(rng) * kRate / 1000);
    }
    finish(t, rng);
    for (size_t k = 0; k < t.hits.size(); ++k)
        measureSnr(t, t.hits[k], *placed[k], std::pow(10.0, t.hits[k].gainDb / 20));
    return t;
}

// The whole kit on one input: strikes 60 ms to 600 ms apart, three in ten
// of them two drums at once (up to 3 ms apart), as a kick with a crash.
Track kitTrack(const std::vector<Drum>& kit, int strikes, std::mt19937& rng) {
    Track t{"whole kit", {}, {}};
    std::uniform_int_distribution<int> drum(0, static_cast<int>(kit.size()) - 1);
    std::uniform_real_distribution<double> gain(gSoftestDb, 0), u(0, 1);
    const double master = std::pow(10.0, -6.0 / 20);
    int64_t at = kRate / 4 + static_cast<int64_t>(rng() % kFrames);
    for (int h = 0; h < strikes; ++h) {
        const int count = u(rng) < 0.3 ? 2 : 1;
        int first = -1;
        for (int c = 0; c < count; ++c) {
            int d = drum(rng);
            if (d == first) d = (d + 1) % static_cast<int>(kit.size());
            std::uniform_int_distribution<int> layer(0, static_cast<int>(kit[d].layers.size()) - 1);
            const Hit hit{count == 1 && (t.hits.empty() || at - t.hits.back().at >= kRate),
                          at + (c ? static_cast<int64_t>(u(rng) * 0.003 * kRate) : 0), d,
                          layer(rng), gain(rng)};
            place(t, kit[d].layers[hit.layer], hit.at, master * std::pow(10.0, hit.gainDb / 20));
            if (c == 0) t.hits.push_back(hit);
            first = d;
        }
        at += static_cast<int64_t>((60 + 540 * u(rng)) * kRate / 1000);
    }
    finish(t, rng);
    return t;
}

// --- the detector -----------------------------------------------------------

struct Detection {
    int64_t buffer; // index of the buffer whose pass left the edge
    int level;
    int64_t frame = -1; // where the detector placed the onset in the stream
};

// Runs the track through the detector pass with one trigger entry on input 1.
std::vector<Detection> detect(const Track& t, const std::string& entry) {
    vh::host h;
    h.session.driverless(kRate);
    h.session.driverless().frames = kFrames;
    h.session.driverless().firstChannel = 0;
    h.session.driverless().inputChannels = 1;
    std::vector<int32_t> half[2] = {std::vector<int32_t>(kFrames), std::vector<int32_t>(kFrames)};
    vh::asioBufferInfo info;
    info.IsInput = 1;
    info.Buffer0 = reinterpret_cast<uintptr_t>(half[0].data());
    info.Buffer1 = reinterpret_cast<uintptr_t>(half[1].data());
    h.session.driverless().buffers.push_back(info);
    h.session.driverless().sampleTypes.push_back(vh::Int32LSB);
    h.cycle.prepare();
    h.setTriggers(entry);

    std::vector<Detection> out;
    const int64_t buffers = static_cast<int64_t>(t.audio.size()) / kFrames;
    for (int64_t b = 0; b < buffers; ++b) {
        auto& buf = half[b % 2];
        for (int64_t j = 0; j < kFrames; ++j) {
            double x = t.audio[b * kFrames + j];
            x = x > 1 ? 1 : (x < -1 ? -1 : x);
            buf[j] = vh::roundToInt32(x * 2147483647.0);
        }
        // Buffer b starts at frame b x kFrames of the stream.
        vh::BufferCycleTestView::detect(h.cycle, static_cast<uintptr_t>(b % 2), b * kFrames);
        h.reporter.wake.tryTake();
        // Every edge waits in the position's ring with its level.
        auto ring = h.triggers.results().edges(0);
        for (const vh::Edge* e = ring.front(); e != nullptr; e = ring.front()) {
            if (e->code == vh::EdgeOnset || e->code == vh::EdgeRetrigger)
                out.push_back({b, e->level, e->frame});
            ring.pop();
        }
    }
    return out;
}

// The same track through aubioonset, offline: written as a 32-bit float WAV
// file, its onsets (in samples) read back as detections in the buffer they
// fall in. Empty if the tool is missing or fails.
void putLe(std::FILE* f, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) std::fputc(static_cast<int>((v >> (8 * k)) & 0xff), f);
}

bool writeFloatWave(const std::string& path, const std::vector<double>& audio) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const uint32_t bytes = static_cast<uint32_t>(audio.size() * 4);
    std::fwrite("RIFF", 1, 4, f);
    putLe(f, 36 + bytes, 4);
    std::fwrite("WAVEfmt ", 1, 8, f);
    putLe(f, 16, 4);
    putLe(f, 3, 2); // IEEE float
    putLe(f, 1, 2);
    putLe(f, static_cast<uint32_t>(kRate), 4);
    putLe(f, static_cast<uint32_t>(kRate * 4), 4);
    putLe(f, 4, 2);
    putLe(f, 32, 2);
    std::fwrite("data", 1, 4, f);
    putLe(f, bytes, 4);
    for (double v : audio) {
        const float x = static_cast<float>(v);
        uint32_t u;
        std::memcpy(&u, &x, 4);
        putLe(f, u, 4);
    }
    return std::fclose(f) == 0;
}

std::vector<Detection> detectAubio(const Track& t, const std::string& threshold) {
    std::vector<Detection> out;
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/onset_eval_track.wav";
    // The path goes into a shell command inside single quotes.
    if (path.find('\'') != std::string::npos || !writeFloatWave(path, t.audio)) return out;
    std::string command = "aubioonset -i '" + path + "' -O hfc -B 256 -H 64 -T samples";
    if (!threshold.empty()) command += " -t " + threshold;
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    double at = 0;
    while (std::fscanf(p, "%lf", &at) == 1)
        out.push_back({static_cast<int64_t>(at) / kFrames, 0, static_cast<int64_t>(at)});
    pclose(p);
    std::remove(path.c_str());
    return out;
}

// --- scoring ----------------------------------------------------------------

struct Score {
    int hits = 0, detections = 0, matched = 0, inBuffer = 0;
    std::vector<double> delayMs;
    std::vector<double> frameErrorMs; // |the onset's frame - the hit's start|
    // velocity, over isolated hits: pairs of hits of one sample whose gains
    // differ by 2 dB or more, and how many of those came out the wrong way
    // round
    long pairs = 0, inverted = 0;
    double spreadSum = 0; // per sample, the spread of level minus gain
    int spreadGroups = 0;

    void add(const Score& o) {
        hits += o.hits;
        detections += o.detections;
        matched += o.matched;
        inBuffer += o.inBuffer;
        delayMs.insert(delayMs.end(), o.delayMs.begin(), o.delayMs.end());
        frameErrorMs.insert(frameErrorMs.end(), o.frameErrorMs.begin(), o.frameErrorMs.end());
        pairs += o.pairs;
        inverted += o.inverted;
        spreadSum += o.spreadSum;
        spreadGroups += o.spreadGroups;
    }
    double precision() const { return detections ? double(matched) / detections : 0; }
    double recall() const { return hits ? double(matched) / hits : 0; }
    double f() const {
        const double p = precision(), r = recall();
        return p + r > 0 ? 2 * p * r / (p + r) : 0;
    }
};

std::string gDebug; // a drum whose misses and false detections are listed
// Single-drum hits by their loudness over what sounds there, for --snr.
struct SnrSeen {
    double snrDb;
    bool found;
};
std::vector<SnrSeen> gSnr;

Score score(const Track& t, const std::vector<Detection>& det) {
    Score s;
    s.hits = static_cast<int>(t.hits.size());
    s.detections = static_cast<int>(det.size());
    std::vector<bool> used(det.size(), false);
    struct Matched {
        const Hit* hit;
        int level;
        int64_t frame; // the detection's onset frame, -1 for none
    };
    std::vector<Matched> matched;
    size_t from = 0;
    for (const Hit& hit : t.hits) {
        // The earliest unused detection within the window.
        while (from < det.size() && (det[from].buffer + 1) * kFrames < hit.at - kWindow) ++from;
        for (size_t k = from; k < det.size(); ++k) {
            const int64_t when = (det[k].buffer + 1) * kFrames;
            if (when > hit.at + kWindow) break;
            if (used[k]) continue;
            used[k] = true;
            ++s.matched;
            s.delayMs.push_back(static_cast<double>(when - hit.at) * 1000 / kRate);
            if (det[k].frame >= 0)
                s.frameErrorMs.push_back(static_cast<double>(std::llabs(det[k].frame - hit.at)) *
                                         1000 / kRate);
            const int64_t late = det[k].buffer - hit.at / kFrames;
            if (late == 0 || late == 1) ++s.inBuffer;
            matched.push_back({&hit, det[k].level, det[k].frame});
            break;
        }
    }
    if (t.name != "whole kit") {
        std::vector<bool> found(t.hits.size(), false);
        for (const Matched& m : matched) found[m.hit - t.hits.data()] = true;
        for (size_t k = 0; k < t.hits.size(); ++k) gSnr.push_back({t.hits[k].snrDb, found[k]});
    }
    if (t.name == gDebug) {
        std::vector<const Matched*> hitMatched(t.hits.size(), nullptr);
        for (const Matched& m : matched) hitMatched[m.hit - t.hits.data()] = &m;
        for (size_t k = 0; k < t.hits.size(); ++k) {
            const Hit& h = t.hits[k];
            double gap = k ? (h.at - t.hits[k - 1].at) * 1000.0 / kRate : 0;
            std::printf("hit %8.1f ms L%d %6.1f dB snr %6.1f hi %6.1f gap %6.1f  ",
                        h.at * 1000.0 / kRate, h.layer, h.gainDb, h.snrDb, h.snrHiDb, gap);
            if (hitMatched[k] == nullptr)
                std::printf("MISSED\n");
            else if (hitMatched[k]->frame >= 0)
                std::printf("onset frame %+.2f ms\n",
                            static_cast<double>(hitMatched[k]->frame - h.at) * 1000 / kRate);
            else
                std::printf("\n");
        }
        for (size_t k = 0; k < det.size(); ++k)
            std::printf("det %8.1f ms level %3d %s\n",
                        (det[k].buffer + 1) * kFrames * 1000.0 / kRate, det[k].level,
                        used[k] ? "" : "FALSE");
    }
    // Velocity, per sample of the kit.
    for (size_t a = 0; a < matched.size(); ++a) {
        for (size_t b = 0; b < matched.size(); ++b) {
            const Hit& x = *matched[a].hit;
            const Hit& y = *matched[b].hit;
            if (!x.isolated || !y.isolated || x.drum != y.drum || x.layer != y.layer ||
                x.gainDb < y.gainDb + 2)
                continue;
            ++s.pairs;
            if (matched[a].level < matched[b].level) ++s.inverted;
        }
    }
    std::vector<std::pair<int, int>> groups;
    for (const Matched& m : matched) groups.push_back({m.hit->drum, m.hit->layer});
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    for (auto g : groups) {
        // Level minus the gain on the level scale: constant for a perfect
        // velocity. Spread as the interquartile range.
        std::vector<double> r;
        for (const Matched& m : matched)
            if (m.hit->isolated && m.hit->drum == g.first && m.hit->layer == g.second)
                r.push_back(m.level - m.hit->gainDb * 100 / 54);
        if (r.size() < 4) continue;
        std::sort(r.begin(), r.end());
        s.spreadSum += r[r.size() * 3 / 4] - r[r.size() / 4];
        ++s.spreadGroups;
    }
    return s;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

struct Result {
    Score perDrum; // all drum tracks pooled
    double worstDrumF = 1;
    std::string worstDrum;
    Score kit;
};

using Detector = std::function<std::vector<Detection>(const Track&)>;

Detector engineEntry(const std::string& entry) {
    return [entry](const Track& t) { return detect(t, entry); };
}

Result evaluate(const std::vector<Track>& drums, const Track& kit, const Detector& detector,
                bool verbose) {
    Result r;
    for (const Track& t : drums) {
        const Score s = score(t, detector(t));
        if (verbose)
            std::printf("    %-12s P %.3f R %.3f F %.3f  in buffer %5.1f %% of detected "
                        "(%5.1f %% of all)  inverted %ld/%ld  spread %4.1f  delay p50 %.2f p90 "
                        "%.2f  frame error p50 %.2f p95 %.2f\n",
                        t.name.c_str(), s.precision(), s.recall(), s.f(),
                        100.0 * s.inBuffer / std::max(1, s.matched),
                        100.0 * s.inBuffer / std::max(1, s.hits), s.inverted, s.pairs,
                        s.spreadGroups ? s.spreadSum / s.spreadGroups : 0.0,
                        percentile(s.delayMs, 0.5), percentile(s.delayMs, 0.9),
                        percentile(s.frameErrorMs, 0.5), percentile(s.frameErrorMs, 0.95));
        if (s.f() < r.worstDrumF) {
            r.worstDrumF = s.f();
            r.worstDrum = t.name;
        }
        r.perDrum.add(s);
    }
    r.kit = score(kit, detector(kit));
    return r;
}

// An offline detector reports no velocity; its delays are its own estimate
// of where the onset was, not when it could have been known.
void printRow(const char* input, const Score& s, bool realTime) {
    std::printf("  %-10s P %.3f  R %.3f  F %.3f | delay ms median %5.2f p95 %5.2f max %5.2f | ",
                input, s.precision(), s.recall(), s.f(), percentile(s.delayMs, 0.5),
                percentile(s.delayMs, 0.95), percentile(s.delayMs, 1.0));
    std::printf("onset frame error ms median %4.2f p95 %4.2f | ", percentile(s.frameErrorMs, 0.5),
                percentile(s.frameErrorMs, 0.95));
    if (!realTime) {
        std::printf("offline, no velocity\n");
        return;
    }
    std::printf("in buffer or next %5.1f %% of detected hits (%5.1f %% of all) | velocity "
                "inverted %4.1f %% of %ld pairs, spread %4.1f\n",
                100.0 * s.inBuffer / std::max(1, s.matched),
                100.0 * s.inBuffer / std::max(1, s.hits),
                s.pairs ? 100.0 * s.inverted / s.pairs : 0.0, s.pairs,
                s.spreadGroups ? s.spreadSum / s.spreadGroups : 0.0);
}

void report(const std::string& label, const std::string& entry, const Result& r,
            bool realTime = true) {
    std::printf("%s  [%s]\n", label.c_str(), entry.c_str());
    printRow("per drum", r.perDrum, realTime);
    std::printf("  %-10s worst drum %s F %.3f\n", "", r.worstDrum.c_str(), r.worstDrumF);
    printRow("whole kit", r.kit, realTime);
}

// --- a whole kit on several inputs ------------------------------------------
//
// One input per drum (kick, snare, two toms, hat), each carrying its own drum
// and every other drum of the same performance bled in through a seeded
// matrix: -30 to -10 dB, 0.3 to 3 ms later, through a one-pole low-pass
// between 2 and 8 kHz. The performance strikes one drum at a time, 60 to
// 600 ms apart; a quarter of the strikes are two drums together (within
// 2 ms) and a tenth flams across two drums (15 to 40 ms apart). Each drum
// plays one sample, normalised to a peak of -1 dBFS, at gains from
// --softest to 0 dB, so the velocity of a hit follows its gain alone.
// Inputs in order: Kick, Snare, Tom1, TomFloor, HatClosed.

struct MultiHit {
    int64_t at;
    double gainDb;
    bool together;     // struck with another drum within 2 ms
    bool flam = false; // struck 15 to 40 ms after another drum, or before it
};
// One bleed path: a gain, a delay and a one-pole low-pass.
struct BleedPath {
    double g = 0;
    int64_t delay = 0;
    double a = 1;
};
struct MultiKit {
    std::vector<std::string> names;
    std::vector<std::vector<double>> audio;  // per input
    std::vector<std::vector<MultiHit>> hits; // per input: its own drum's
    // What made it, for a calibration take with the same bleed.
    std::vector<const Sample*> samples;
    std::vector<double> norm;
    std::vector<std::vector<BleedPath>> paths; // [destination][source]
    // --profile: per input and buffer, what the canceller predicts remains
    // of the other inputs' bleed (a peak amplitude)
    std::vector<std::vector<double>> remaining;
};

MultiKit multiKit(const std::vector<Drum>& kit, int strikes, std::mt19937& rng) {
    static const char* const kWanted[] = {"Kick", "Snare", "Tom1", "TomFloor", "HatClosed"};
    std::vector<const Sample*> samples;
    MultiKit m;
    for (const char* name : kWanted)
        for (const Drum& d : kit)
            if (d.name == name && !d.layers.empty()) {
                samples.push_back(&d.layers[d.layers.size() * 3 / 4]); // a hard layer
                m.names.push_back(name);
            }
    const int n = static_cast<int>(samples.size());
    std::vector<std::vector<double>> dry(static_cast<size_t>(n)); // each drum alone
    m.hits.resize(static_cast<size_t>(n));
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> pick(0, n - 1);
    std::vector<double> norm;
    for (const Sample* s : samples) {
        double peak = 0;
        for (double v : s->s) peak = std::max(peak, std::fabs(v));
        norm.push_back(peak > 0 ? std::pow(10.0, -1.0 / 20) / peak : 0);
    }
    auto strike = [&](int d, int64_t at, bool together) {
        const double gainDb = gSoftestDb * u(rng);
        const double g = norm[static_cast<size_t>(d)] * std::pow(10.0, gainDb / 20);
        std::vector<double>& out = dry[static_cast<size_t>(d)];
        const std::vector<double>& s = samples[static_cast<size_t>(d)]->s;
        if (out.size() < static_cast<size_t>(at) + s.size()) out.resize(at + s.size(), 0);
        for (size_t j = 0; j < s.size(); ++j) out[at + j] += g * s[j];
        m.hits[static_cast<size_t>(d)].push_back({at, gainDb, together});
        return &m.hits[static_cast<size_t>(d)].back();
    };
    int64_t at = kRate / 4 + static_cast<int64_t>(rng() % kFrames);
    for (int k = 0; k < strikes; ++k) {
        const int a = pick(rng);
        const double r = u(rng);
        if (r < 0.35) {
            const int b = (a + 1 + static_cast<int>(u(rng) * (n - 1))) % n;
            const bool together = r < 0.25;
            const int64_t gap = together ? static_cast<int64_t>(u(rng) * 0.002 * kRate)
                                         : static_cast<int64_t>((15 + 25 * u(rng)) * kRate / 1000);
            strike(a, at, together)->flam = !together;
            strike(b, at + gap, together)->flam = !together;
        } else {
            strike(a, at, false);
        }
        at += static_cast<int64_t>((60 + 540 * u(rng)) * kRate / 1000);
    }
    for (auto& h : m.hits)
        std::sort(h.begin(), h.end(),
                  [](const MultiHit& x, const MultiHit& y) { return x.at < y.at; });
    size_t length = 0;
    for (const auto& d : dry) length = std::max(length, d.size());
    length += static_cast<size_t>(kRate / 2);
    length = (length / kFrames + 1) * kFrames;
    for (auto& d : dry) d.resize(length, 0);
    // The bleed matrix.
    m.audio.assign(static_cast<size_t>(n), std::vector<double>(length, 0));
    m.samples = samples;
    m.norm = norm;
    m.paths.assign(static_cast<size_t>(n), std::vector<BleedPath>(static_cast<size_t>(n)));
    std::normal_distribution<double> noise(0, std::pow(10.0, -66.0 / 20));
    for (int dst = 0; dst < n; ++dst) {
        std::vector<double>& out = m.audio[static_cast<size_t>(dst)];
        for (size_t j = 0; j < length; ++j) out[j] = dry[static_cast<size_t>(dst)][j];
        for (int src = 0; src < n; ++src) {
            if (src == dst) continue;
            BleedPath& path = m.paths[static_cast<size_t>(dst)][static_cast<size_t>(src)];
            path.g = std::pow(10.0, (-30 + 20 * u(rng)) / 20);
            path.delay = static_cast<int64_t>((0.3 + 2.7 * u(rng)) * kRate / 1000);
            path.a = 1 - std::exp(-6.283185307179586 * (2000 + 6000 * u(rng)) / kRate);
            double y = 0;
            for (size_t j = 0; j + static_cast<size_t>(path.delay) < length; ++j) {
                y += (dry[static_cast<size_t>(src)][j] - y) * path.a;
                out[j + static_cast<size_t>(path.delay)] += path.g * y;
            }
        }
        for (double& v : out) v += noise(rng);
    }
    return m;
}

// --- bleed that varies, a room, and a calibration take ----------------------
//
// --varied renders the bleed hit by hit: each hit reaches each other input
// with its path's gain moved by up to +-2 dB, its delay by up to +-0.1 ms
// and its low-pass corner by up to +-25 %, as a drummer's strokes land on
// different spots of the head; and every hit rings in a room, a diffuse
// tail (independent noise on every input through a gentle low-pass, from
// 2 ms after the hit, building up over 8 ms towards -34 dB under the hit's
// peak and fading with an 80 ms time constant).

struct Struck {
    int drum;
    int64_t at;
    double gainDb;
};

// The inputs for strikes through the given paths (varied or not), with the
// light noise.
std::vector<std::vector<double>> renderKit(const MultiKit& m, const std::vector<Struck>& strikes,
                                           size_t length, bool varied, std::mt19937& rng) {
    const size_t n = m.samples.size();
    std::vector<std::vector<double>> out(n, std::vector<double>(length, 0));
    std::uniform_real_distribution<double> u(-1, 1);
    std::normal_distribution<double> white(0, 1);
    std::vector<double> hit, y;
    for (const Struck& s : strikes) {
        const std::vector<double>& smp = m.samples[static_cast<size_t>(s.drum)]->s;
        const double g = m.norm[static_cast<size_t>(s.drum)] * std::pow(10.0, s.gainDb / 20);
        hit.assign(smp.size(), 0);
        for (size_t j = 0; j < smp.size(); ++j) hit[j] = g * smp[j];
        for (size_t dst = 0; dst < n; ++dst) {
            std::vector<double>& o = out[dst];
            if (dst == static_cast<size_t>(s.drum)) {
                for (size_t j = 0; j < hit.size() && s.at + j < length; ++j) o[s.at + j] += hit[j];
            } else {
                BleedPath p = m.paths[dst][static_cast<size_t>(s.drum)];
                if (varied) {
                    p.g *= std::pow(10.0, 2 * u(rng) / 20);
                    p.delay += static_cast<int64_t>(std::lround(u(rng) * 0.0001 * kRate));
                    const double fc = -std::log(1 - p.a) * kRate / 6.283185307179586;
                    p.a = 1 - std::exp(-6.283185307179586 * fc * (1 + 0.25 * u(rng)) / kRate);
                }
                double v = 0;
                for (size_t j = 0; j < hit.size(); ++j) {
                    v += (hit[j] - v) * p.a;
                    const size_t k = static_cast<size_t>(s.at + p.delay) + j;
                    if (k < length) o[k] += p.g * v;
                }
            }
            if (!varied) continue;
            // The room's tail on this input.
            double peak = 0;
            for (double v : hit) peak = std::max(peak, std::fabs(v));
            const double amp = peak * std::pow(10.0, -34.0 / 20);
            const size_t from = static_cast<size_t>(s.at + kRate * 2 / 1000);
            const size_t span = static_cast<size_t>(kRate * 400 / 1000);
            const double fall = std::exp(-1.0 / (0.080 * kRate));
            const double grow = std::exp(-1.0 / (0.008 * kRate));
            double env = amp, build = 1, lp = 0;
            for (size_t j = 0; j < span && from + j < length; ++j) {
                lp += (white(rng) - lp) * 0.5;
                o[from + j] += env * (1 - build) * lp;
                env *= fall;
                build *= grow;
            }
        }
    }
    std::normal_distribution<double> noise(0, std::pow(10.0, -66.0 / 20));
    for (auto& o : out)
        for (double& v : o) v += noise(rng);
    return out;
}

// The performance again, its bleed varied hit by hit and in a room.
void varyKit(MultiKit& m, std::mt19937& rng) {
    std::vector<Struck> strikes;
    for (size_t d = 0; d < m.hits.size(); ++d)
        for (const MultiHit& h : m.hits[d])
            strikes.push_back({static_cast<int>(d), h.at, h.gainDb});
    m.audio = renderKit(m, strikes, m.audio[0].size(), true, rng);
}

// Half a second of silence, then each drum alone ten times from soft to
// hard (-24 to 0 dB, 400 ms apart), a second between drums; the same bleed
// as the performance's.
struct Calibration {
    std::vector<std::vector<double>> audio;
    std::vector<std::vector<int64_t>> hits; // per drum, where it was struck
};
Calibration calibrationTake(const MultiKit& m, bool varied, std::mt19937& rng) {
    Calibration c;
    std::vector<Struck> strikes;
    int64_t at = kRate / 2;
    c.hits.resize(m.samples.size());
    for (size_t d = 0; d < m.samples.size(); ++d) {
        for (int k = 0; k < 10; ++k) {
            strikes.push_back({static_cast<int>(d), at, -24.0 + 24.0 * k / 9});
            c.hits[d].push_back(at);
            at += kRate * 400 / 1000;
        }
        at += kRate;
    }
    c.audio = renderKit(m, strikes, static_cast<size_t>(at + kRate), varied, rng);
    return c;
}

// Every input through one host: one trigger per input, all in one table, so
// that the detector pass sees the whole kit as the engine does.
std::vector<std::vector<Detection>> detectMulti(const MultiKit& m, const std::string& table) {
    const int n = static_cast<int>(m.audio.size());
    vh::host h;
    h.session.driverless(kRate);
    h.session.driverless().frames = kFrames;
    h.session.driverless().firstChannel = 0;
    h.session.driverless().inputChannels = n;
    std::vector<std::vector<int32_t>> halves(static_cast<size_t>(2 * n),
                                             std::vector<int32_t>(kFrames));
    for (int c = 0; c < n; ++c) {
        vh::asioBufferInfo info;
        info.IsInput = 1;
        info.ChannelNum = c;
        info.Buffer0 = reinterpret_cast<uintptr_t>(halves[static_cast<size_t>(2 * c)].data());
        info.Buffer1 = reinterpret_cast<uintptr_t>(halves[static_cast<size_t>(2 * c + 1)].data());
        h.session.driverless().buffers.push_back(info);
        h.session.driverless().sampleTypes.push_back(vh::Int32LSB);
    }
    h.cycle.prepare();
    if (h.setTriggers(table) != 0) {
        std::fprintf(stderr, "onset_eval: the engine refuses %s\n", table.c_str());
        std::exit(2);
    }
    std::vector<std::vector<Detection>> out(static_cast<size_t>(n));
    const int64_t buffers = static_cast<int64_t>(m.audio[0].size()) / kFrames;
    for (int64_t b = 0; b < buffers; ++b) {
        for (int c = 0; c < n; ++c) {
            auto& buf = halves[static_cast<size_t>(2 * c + b % 2)];
            for (int64_t j = 0; j < kFrames; ++j) {
                double x = m.audio[static_cast<size_t>(c)][b * kFrames + j];
                x = x > 1 ? 1 : (x < -1 ? -1 : x);
                buf[j] = vh::roundToInt32(x * 2147483647.0);
            }
        }
        vh::BufferCycleTestView::detect(h.cycle, static_cast<uintptr_t>(b % 2));
        h.reporter.wake.tryTake();
        for (int c = 0; c < n; ++c) {
            auto ring = h.triggers.results().edges(c);
            for (const vh::Edge* e = ring.front(); e != nullptr; e = ring.front()) {
                if (e->code == vh::EdgeOnset || e->code == vh::EdgeRetrigger)
                    out[static_cast<size_t>(c)].push_back({b, e->level});
                ring.pop();
            }
        }
    }
    return out;
}

// Ranks with ties averaged, for Spearman's coefficient.
std::vector<double> ranks(const std::vector<double>& v) {
    std::vector<size_t> idx(v.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    std::vector<double> r(v.size());
    for (size_t i = 0; i < idx.size();) {
        size_t j = i;
        while (j + 1 < idx.size() && v[idx[j + 1]] == v[idx[i]]) ++j;
        for (size_t k = i; k <= j; ++k) r[idx[k]] = (static_cast<double>(i + j)) / 2;
        i = j + 1;
    }
    return r;
}

double spearman(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() < 3) return 0;
    const std::vector<double> ra = ranks(a), rb = ranks(b);
    double ma = 0, mb = 0;
    for (size_t i = 0; i < ra.size(); ++i) {
        ma += ra[i];
        mb += rb[i];
    }
    ma /= static_cast<double>(ra.size());
    mb /= static_cast<double>(rb.size());
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < ra.size(); ++i) {
        sab += (ra[i] - ma) * (rb[i] - mb);
        saa += (ra[i] - ma) * (ra[i] - ma);
        sbb += (rb[i] - mb) * (rb[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

struct MultiScore {
    int hits = 0, detections = 0, matched = 0, bleed = 0, together = 0, togetherKept = 0;
    int flams = 0, flamsKept = 0;
    double rho = 0;
    double recall() const { return hits ? double(matched) / hits : 0; }
    double f() const {
        const double p = detections ? double(matched) / detections : 0;
        const double r = hits ? double(matched) / hits : 0;
        return p + r > 0 ? 2 * p * r / (p + r) : 0;
    }
};

// One input's detections against its own drum's hits, one to one within
// 50 ms; a false onset within 50 ms after another drum's hit is bleed.
MultiScore scoreMulti(const MultiKit& m, size_t input, const std::vector<Detection>& det) {
    MultiScore s;
    const std::vector<MultiHit>& hits = m.hits[input];
    s.hits = static_cast<int>(hits.size());
    s.detections = static_cast<int>(det.size());
    std::vector<bool> used(det.size(), false);
    std::vector<double> gains, levels;
    size_t from = 0;
    for (const MultiHit& hit : hits) {
        while (from < det.size() && (det[from].buffer + 1) * kFrames < hit.at - kWindow) ++from;
        bool found = false;
        for (size_t k = from; k < det.size(); ++k) {
            const int64_t when = (det[k].buffer + 1) * kFrames;
            if (when > hit.at + kWindow) break;
            if (used[k]) continue;
            used[k] = true;
            found = true;
            ++s.matched;
            gains.push_back(hit.gainDb);
            levels.push_back(det[k].level);
            break;
        }
        if (hit.together) {
            ++s.together;
            s.togetherKept += found;
        }
        if (hit.flam) {
            ++s.flams;
            s.flamsKept += found;
        }
        if (!found && m.names[input] == gDebug) {
            std::printf("  missed %s at %.1f ms, %.1f dB; other hits near:", m.names[input].c_str(),
                        hit.at * 1000.0 / kRate, hit.gainDb);
            for (size_t o = 0; o < m.hits.size(); ++o)
                for (const MultiHit& h : m.hits[o])
                    if (h.at != hit.at && h.at >= hit.at - kWindow && h.at <= hit.at + kWindow)
                        std::printf(" %s %+.1f ms %.1f dB", m.names[o].c_str(),
                                    (h.at - hit.at) * 1000.0 / kRate, h.gainDb);
            std::printf("\n");
        }
    }
    for (size_t k = 0; k < det.size(); ++k) {
        if (used[k]) continue;
        const int64_t when = (det[k].buffer + 1) * kFrames;
        bool near = false;
        for (size_t o = 0; o < m.hits.size() && !near; ++o) {
            if (o == input) continue;
            for (const MultiHit& h : m.hits[o])
                if (when >= h.at && when <= h.at + kWindow) {
                    near = true;
                    break;
                }
        }
        s.bleed += near;
        if (near && m.names[input] == gDebug) {
            std::printf("  false onset on %s at %.1f ms, level %d; other hits near:",
                        m.names[input].c_str(), when * 1000.0 / kRate, det[k].level);
            for (size_t o = 0; o < m.hits.size(); ++o)
                for (const MultiHit& h : m.hits[o])
                    if (when >= h.at - kWindow && when <= h.at + kWindow)
                        std::printf(" %s %+.1f ms %.1f dB", m.names[o].c_str(),
                                    (h.at - when) * 1000.0 / kRate, h.gainDb);
            std::printf("\n");
        }
    }
    s.rho = spearman(gains, levels);
    return s;
}

bool gShowProfile = false;
bool gExtended = false; // --profile, --varied: recall, flams and a total line

// --profile: an onset is judged against what is predicted to remain of the
// other inputs' bleed on its input, not against their level: it stands if
// its velocity peak (from its level and the top) reaches gJudge times the
// largest remainder over its buffer and the two before (the rise and its
// scan). 0 judges nothing.
double gJudge = 2;
double gTopDb = -6;

std::vector<std::vector<Detection>> judgeRemaining(const MultiKit& m,
                                                   std::vector<std::vector<Detection>> det) {
    if (m.remaining.empty() || gJudge <= 0) return det;
    for (size_t c = 0; c < det.size(); ++c) {
        std::vector<Detection> kept;
        for (const Detection& d : det[c]) {
            const double peak = std::pow(10.0, (-60 + d.level / 100.0 * (gTopDb + 60)) / 20);
            double rest = 0;
            for (int64_t b = std::max<int64_t>(0, d.buffer - 2); b <= d.buffer; ++b)
                if (b < static_cast<int64_t>(m.remaining[c].size()))
                    rest = std::max(rest, m.remaining[c][static_cast<size_t>(b)]);
            if (m.names[c] == gDebug)
                std::printf("  judged %s at %.1f ms: peak %.4f, remains %.4f\n", m.names[c].c_str(),
                            (d.buffer + 1) * kFrames * 1000.0 / kRate, peak, rest);
            if (peak >= gJudge * rest) kept.push_back(d);
        }
        det[c] = kept;
    }
    return det;
}

void reportMulti(const MultiKit& m, const std::string& label, const std::string& table) {
    const auto det = judgeRemaining(m, detectMulti(m, table));
    std::printf("%s  [%s]\n", label.c_str(), table.c_str());
    MultiScore all;
    double worstF = 1;
    for (size_t c = 0; c < m.audio.size(); ++c) {
        const MultiScore s = scoreMulti(m, c, det[c]);
        if (!gExtended) {
            std::printf("  %-10s hits %4d  F %.3f  bleed false onsets %3d (%5.2f %% of hits)  "
                        "together kept %3d/%-3d  velocity Spearman %.3f\n",
                        m.names[c].c_str(), s.hits, s.f(), s.bleed,
                        100.0 * s.bleed / std::max(1, s.hits), s.togetherKept, s.together, s.rho);
            continue;
        }
        std::printf("  %-10s hits %4d  F %.3f  recall %.3f  bleed false onsets %3d (%5.2f %% of "
                    "hits)  together kept %3d/%-3d  flams kept %3d/%-3d  velocity Spearman %.3f\n",
                    m.names[c].c_str(), s.hits, s.f(), s.recall(), s.bleed,
                    100.0 * s.bleed / std::max(1, s.hits), s.togetherKept, s.together, s.flamsKept,
                    s.flams, s.rho);
        worstF = std::min(worstF, s.f());
        all.hits += s.hits;
        all.detections += s.detections;
        all.matched += s.matched;
        all.bleed += s.bleed;
        all.together += s.together;
        all.togetherKept += s.togetherKept;
        all.flams += s.flams;
        all.flamsKept += s.flamsKept;
    }
    if (gExtended)
        std::printf("  %-10s hits %4d  F %.3f  recall %.3f  bleed false onsets %3d (%5.2f %% of "
                    "hits)  together kept %3d/%-3d (%.1f %%)  flams kept %3d/%-3d  worst F %.3f\n",
                    "all", all.hits, all.f(), all.recall(), all.bleed,
                    100.0 * all.bleed / std::max(1, all.hits), all.togetherKept, all.together,
                    100.0 * all.togetherKept / std::max(1, all.together), all.flamsKept, all.flams,
                    worstF);
}

// Learns a profile from the kit's calibration take, shows it against the
// true paths, and cleans the performance with it block by block as the
// driver's callback would.
vh::bleedProfile learnFromCalibration(const MultiKit& m, bool varied, std::mt19937& rng,
                                      bool givenHits) {
    const Calibration cal = calibrationTake(m, varied, rng);
    vh::calibrationTake take;
    take.Rate = kRate;
    take.Inputs = cal.audio;
    if (givenHits) take.Hits = cal.hits;
    const auto start = std::chrono::steady_clock::now();
    const vh::Result<vh::bleedProfile> learned = vh::learnBleed(take);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!learned.ok()) {
        std::fprintf(stderr, "onset_eval: %s\n", learned.error().c_str());
        std::exit(2);
    }
    const vh::bleedProfile& p = learned.value();
    if (gShowProfile) std::printf("%s\n", vh::formatBleedProfile(p).c_str());
    std::printf("calibration take %.1f s, learned in %.0f ms (%s hits), profile %zu characters\n",
                static_cast<double>(cal.audio[0].size()) / kRate, ms,
                givenHits ? "given" : "drum mode's", vh::formatBleedProfile(p).size());
    // The true paths' gains over the same windows of the same hits: what
    // they pass of the source's first 30 ms.
    const size_t n = m.samples.size();
    double worstGain = 0, worstDelay = 0;
    for (size_t d = 0; d < n; ++d) {
        const vh::bleedPosition& q = p.Positions[d];
        std::printf("  %-10s %s  floor %6.1f dBFS  threshold %5.1f  top %6.1f dBFS\n",
                    m.names[d].c_str(), q.Learned ? "learned" : "NOT LEARNED", q.FloorDb,
                    q.Threshold, q.TopDb);
    }
    std::printf("  path gains (dB) and delays (samples), learned / true:\n");
    for (size_t src = 0; src < n; ++src) {
        const std::vector<double>& smp = m.samples[src]->s;
        std::printf("    from %-10s", m.names[src].c_str());
        for (size_t dst = 0; dst < n; ++dst) {
            if (dst == src) continue;
            const BleedPath& t = m.paths[dst][src];
            const int64_t fit = kRate * 30 / 1000;
            // The window starts at the source's hit: the path's output
            // there is what came out delay frames earlier.
            double e = 0, eb = 0, v = 0;
            std::vector<double> out(smp.size() + static_cast<size_t>(t.delay), 0);
            v = 0;
            for (size_t j = 0; j < smp.size(); ++j) {
                v += (smp[j] - v) * t.a;
                out[j + static_cast<size_t>(t.delay)] = t.g * v;
            }
            for (size_t j = 0; j < static_cast<size_t>(fit) && j < smp.size(); ++j) {
                e += smp[j] * smp[j];
                eb += out[j] * out[j];
            }
            const double trueDb = 10 * std::log10(eb / e);
            const vh::bleedPath* lp = p.path(static_cast<int>(src), static_cast<int>(dst));
            if (lp == nullptr) {
                std::printf("  -> %s none / %.1f", m.names[dst].c_str(), trueDb);
                continue;
            }
            const double delay = vh::pathDelay(*lp);
            worstGain = std::max(worstGain, std::fabs(lp->GainDb - trueDb));
            worstDelay = std::max(worstDelay, std::fabs(delay - static_cast<double>(t.delay)));
            std::printf("  -> %s %.1f/%.1f %.1f/%lld", m.names[dst].c_str(), lp->GainDb, trueDb,
                        delay, static_cast<long long>(t.delay));
        }
        std::printf("\n");
    }
    std::printf("  largest gain error %.2f dB, largest delay error %.1f samples\n", worstGain,
                worstDelay);
    return p;
}

void cancelBleed(MultiKit& m, const vh::bleedProfile& p, int rounds) {
    vh::bleedCanceller c(p, rounds);
    std::printf("canceller: %s, loop bound %.3f\n",
                c.exact() ? "exact inverse" : "rounds of subtraction", c.loopBound());
    const size_t n = m.audio.size();
    std::vector<double*> io(n);
    m.remaining.assign(n, {});
    for (size_t b = 0; b + kFrames <= m.audio[0].size(); b += kFrames) {
        for (size_t k = 0; k < n; ++k) io[k] = m.audio[k].data() + b;
        c.process(io.data(), kFrames);
        for (size_t k = 0; k < n; ++k) m.remaining[k].push_back(c.remaining(static_cast<int>(k)));
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string kitDir = "/usr/share/hydrogen/data/drumkits/GMRockKit";
    unsigned seed = 1;
    int hits = 100;
    bool grid = false, aubio = false, verbose = false, snrTable = false, multi = false;
    std::vector<std::string> crosstalks; // --multi: field 13 of every entry
    std::string top;                     // --multi: field 14
    std::string only;                    // one drum's track alone
    std::vector<std::string> specs;
    bool profile = false, varied = false, givenHits = false, learnedThresholds = false;
    int rounds = 0;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        auto next = [&]() -> std::string { return a + 1 < argc ? argv[++a] : ""; };
        if (arg == "--kit")
            kitDir = next();
        else if (arg == "--seed")
            seed = static_cast<unsigned>(std::stoul(next()));
        else if (arg == "--hits")
            hits = std::stoi(next());
        else if (arg == "--softest")
            gSoftestDb = std::min(0.0, std::stod(next()));
        else if (arg == "--grid")
            grid = true;
        else if (arg == "--aubio")
            aubio = true;
        else if (arg == "--verbose")
            verbose = true;
        else if (arg == "--snr")
            snrTable = true;
        else if (arg == "--spec")
            specs.push_back(next());
        else if (arg == "--debug")
            gDebug = next();
        else if (arg == "--only")
            only = next();
        else if (arg == "--multi")
            multi = true;
        else if (arg == "--crosstalk")
            crosstalks.push_back(next());
        else if (arg == "--top")
            top = next();
        else if (arg == "--profile")
            profile = true;
        else if (arg == "--varied")
            varied = true;
        else if (arg == "--rounds")
            rounds = std::stoi(next());
        else if (arg == "--show-profile")
            gShowProfile = true;
        else if (arg == "--judge")
            gJudge = std::stod(next());
        else if (arg == "--given-hits")
            givenHits = true;
        else if (arg == "--learned-thresholds")
            learnedThresholds = true;
        else {
            std::fprintf(
                stderr,
                "usage: onset_eval [--kit DIR] [--seed N] [--hits N] [--softest DB] "
                "[--grid] [--aubio] [--verbose] [--snr] [--spec ENTRY]...\n"
                "       onset_eval --multi [--kit DIR] [--seed N] [--hits N] [--softest DB] "
                "[--crosstalk DB]... [--top DBFS] [--spec ENTRY]\n"
                "                     [--varied] [--profile [--given-hits] [--rounds N] "
                "[--learned-thresholds] [--show-profile] [--judge K]]\n");
            return 2;
        }
    }
    const std::vector<Drum> kit = loadKit(kitDir);
    if (kit.size() < 4) {
        std::fprintf(stderr, "onset_eval: no drum kit in %s\n", kitDir.c_str());
        return 2;
    }
    std::mt19937 rng(seed);
    if (multi) {
        // Every input's entry: --spec's fields 3 to 12 (drum mode at its
        // defaults without one), then the crosstalk and the top.
        MultiKit m = multiKit(kit, hits * 4, rng);
        std::printf("kit %s: %zu inputs with bleed, %d strikes, gains %g..0 dB, seed %u\n",
                    kitDir.c_str(), m.audio.size(), hits * 4, gSoftestDb, seed);
        // The varied bleed and the calibration take draw from their own
        // generator: the performance's own draws stay as they were.
        std::mt19937 more(seed * 7919u + 17u);
        gExtended = profile || varied;
        if (varied) {
            varyKit(m, more);
            std::printf("bleed varied hit by hit (gain +-2 dB, delay +-0.1 ms, corner +-25 %%), "
                        "room tail -34 dB, 80 ms\n");
        }
        std::vector<double> thresholds;
        if (!top.empty()) gTopDb = std::stod(top);
        if (profile) {
            const vh::bleedProfile p = learnFromCalibration(m, varied, more, givenHits);
            for (const vh::bleedPosition& q : p.Positions) thresholds.push_back(q.Threshold);
            cancelBleed(m, p, rounds);
            if (crosstalks.empty()) crosstalks = {"0"};
        }
        // One --spec for every input, or one per input in the kit's order.
        auto middleOf = [&](size_t c) -> std::string {
            if (specs.empty() && learnedThresholds && c < thresholds.size()) {
                char thr[32];
                std::snprintf(thr, sizeof thr, "%.1f", thresholds[c]);
                return std::string(",,,") + thr + ",,1,1";
            }
            if (specs.empty()) return ",,,,,1,1";
            const std::string& e = specs[specs.size() == m.audio.size() ? c : 0];
            const size_t second = e.find(',', e.find(',') + 1);
            return second != std::string::npos ? e.substr(second) : ",,,,,1,1";
        };
        if (crosstalks.empty()) crosstalks = {"0", "10"};
        for (const std::string& x : crosstalks) {
            std::string table;
            for (size_t c = 0; c < m.audio.size(); ++c) {
                std::string entry =
                    std::to_string(c + 1) + "," + std::to_string(c + 1) + middleOf(c);
                size_t commas = 0;
                for (char ch : entry) commas += ch == ',';
                while (commas < 11) {
                    entry += ',';
                    ++commas;
                }
                entry = entry.substr(0, [&] {
                    size_t k = 0, seen = 0;
                    for (; k < entry.size(); ++k)
                        if (entry[k] == ',' && ++seen == 12) break;
                    return k;
                }());
                entry += "," + x + "," + top;
                table += (c ? ";" : "") + entry;
            }
            reportMulti(m, "crosstalk " + x + " dB" + (top.empty() ? "" : ", top " + top + " dBFS"),
                        table);
        }
        return 0;
    }
    std::vector<Track> drums;
    int total = 0;
    for (int d = 0; d < static_cast<int>(kit.size()); ++d) {
        Track t = drumTrack(kit, d, hits, rng);
        if (!only.empty() && t.name != only) continue;
        drums.push_back(std::move(t));
        total += static_cast<int>(drums.back().hits.size());
    }
    const Track mix = kitTrack(kit, hits * 3, rng);
    std::printf("kit %s: %zu drums, %d hits on single-drum inputs, %zu strikes on the whole-kit "
                "input, gains %g..0 dB, seed %u\n",
                kitDir.c_str(), kit.size(), total, mix.hits.size(), gSoftestDb, seed);

    if (specs.empty()) specs = {"1,1,,,,,1,1", "1,1,,,,,1"};
    for (const std::string& entry : specs)
        report("entry", entry, evaluate(drums, mix, engineEntry(entry), verbose));

    if (snrTable) {
        // Misses by how loud the hit was over the tail it fell in (pooled
        // over the entries run).
        std::printf("single-drum hits by loudness over what sounds there (first 5 ms):\n");
        for (int lo = -30; lo < 40; lo += 5) {
            int all = 0, missed = 0;
            for (const SnrSeen& h : gSnr)
                if (h.snrDb >= lo && (h.snrDb < lo + 5 || lo == 35)) {
                    ++all;
                    missed += !h.found;
                }
            if (all)
                std::printf("  %s%3d dB: %4d hits, %4d missed\n", lo == 35 ? ">=" : "  ", lo, all,
                            missed);
        }
    }
    if (aubio) {
        // At its own default threshold, and its best of a few by the mean of
        // the two F-measures.
        double best = -1;
        std::string bestThreshold;
        Result bestResult;
        for (const char* threshold : {"", "0.3", "0.35", "0.4", "0.5"}) {
            const Result r = evaluate(
                drums, mix, [&](const Track& t) { return detectAubio(t, threshold); }, false);
            if (best < 0) report("aubioonset, offline", "hfc, 256/64, its defaults", r, false);
            const double f = (r.perDrum.f() + r.kit.f()) / 2;
            if (f > best) {
                best = f;
                bestThreshold = threshold;
                bestResult = r;
            }
        }
        report("aubioonset, offline, best of 5 thresholds",
               "hfc, 256/64, threshold " + (bestThreshold.empty() ? "default" : bestThreshold),
               bestResult, false);
    }
    if (grid) {
        // The level detector's best setting over a small grid, by the mean of
        // the two F-measures.
        double best = -1;
        std::string bestEntry;
        Result bestResult;
        for (int low : {20, 100})
            for (int high : {8000, 20000})
                for (int thr : {35, 45, 55, 65})
                    for (int retrig : {50, 100, 180}) {
                        const std::string entry = "1,1," + std::to_string(low) + "," +
                                                  std::to_string(high) + "," + std::to_string(thr) +
                                                  "," + std::to_string(retrig) + ",1";
                        const Result r = evaluate(drums, mix, engineEntry(entry), false);
                        const double f = (r.perDrum.f() + r.kit.f()) / 2;
                        if (f > best) {
                            best = f;
                            bestEntry = entry;
                            bestResult = r;
                        }
                    }
        report("level detector, best of 48 settings", bestEntry, bestResult);
    }
    return 0;
}
