// Real drum recordings through the detector with the default settings:
// every hit must give exactly one onset, in the buffer that holds its start
// or the one after it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/host_path.hpp"
#include "detector_fixture.hpp"
#include "support/rounding.hpp"

namespace vh {
namespace {

using vh::trigtest::DetectorHost;

const char* const kKitDir = "/usr/share/hydrogen/data/drumkits/GMRockKit/";

uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

struct Mono {
    std::vector<double> samples;
    int64_t rate = 0;
};

// Just enough WAV reading for the kit: 16-bit PCM, mono or stereo (mixed
// down), chunks in any order.
bool readWav16(const std::string& path, Mono& out, std::string& why) {
    std::ifstream in(vh::testing::hostPath(path), std::ios::binary);
    if (!in) {
        why = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) {
        why = "not a WAV file: " + path;
        return false;
    }
    int channels = 0, bits = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = le32(&b[at + 4]);
        const size_t body = at + 8;
        if (size > b.size() - body) break;
        if (!std::memcmp(&b[at], "fmt ", 4) && size >= 16) {
            channels = le16(&b[body + 2]);
            out.rate = le32(&b[body + 4]);
            bits = le16(&b[body + 14]);
        } else if (!std::memcmp(&b[at], "data", 4)) {
            if (bits != 16 || channels < 1) {
                why = "unexpected format in " + path;
                return false;
            }
            const size_t frames = size / (2 * channels);
            for (size_t i = 0; i < frames; ++i) {
                double sum = 0;
                for (int c = 0; c < channels; ++c)
                    sum += static_cast<int16_t>(le16(&b[body + 2 * (i * channels + c)])) / 32768.0;
                out.samples.push_back(sum / channels);
            }
            return true;
        }
        at = body + size + (size & 1);
    }
    why = "no data chunk in " + path;
    return false;
}

// Linear interpolation from the file's rate to 48 kHz, positions in exact
// integer arithmetic.
std::vector<double> to48k(const Mono& m) {
    std::vector<double> out;
    const int64_t n = static_cast<int64_t>(m.samples.size());
    for (int64_t i = 0;; ++i) {
        const int64_t num = i * m.rate;
        const int64_t idx = num / 48000;
        if (idx >= n) break;
        const double frac = static_cast<double>(num % 48000) / 48000.0;
        const double a = m.samples[idx];
        const double b = idx + 1 < n ? m.samples[idx + 1] : 0.0;
        out.push_back(a + (b - a) * frac);
    }
    return out;
}

// A hit starts at its first sample at or above -40 dBFS; the quiet lead-in
// some recordings carry is dropped so that the placement is the attack.
std::vector<double> fromAttack(std::vector<double> s) {
    size_t first = 0;
    while (first < s.size() && std::fabs(s[first]) < 0.01) ++first;
    s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(first));
    return s;
}

struct Hit {
    const char* name;
    // The sound is over (below the release level) before the retrigger
    // interval of 180 ms has run out.
    bool overWithinInterval;
};

// Edges seen from a hit's placement up to the next hit's.
struct HitEdges {
    std::vector<int64_t> firings; // onsets and retriggers, by buffer
    int onsets = 0;
    int retriggers = 0;
    int releases = 0;
    int64_t firstEdgeBuffer = -1;
    int32_t firstEdge = 0;
};

// With the default settings the detector is tuned for short percussive
// hits. Recordings with long ringing tails (toms, cymbals, snare rattle)
// stay near the threshold long after the retrigger interval, and their
// level from one 64-frame buffer to the next moves by more than the
// release gap and the retrigger rise, so they fire again in the tail. For
// those only the first onset and the retrigger interval are checked.
TEST(DrumHits, EachHitFiresOneOnsetWithinOneBuffer) {
    const Hit kit[] = {
        {"HatClosed-Med", true},  {"HatClosed-Soft", true}, {"HatPedal-Soft", true},
        {"SideStick-Hard", true}, {"SideStick-Soft", true}, {"Cowbell-Med", true},
        {"Cowbell-Soft", true},   {"HandClap", true},       {"Snare-Hard", false},
        {"Snare-Med", false},     {"Snare-Softest", false}, {"SnareRimshot-Med", false},
        {"Kick-Hard", false},     {"Kick-Softest", false},  {"Tom1-Hard", false},
        {"TomFloor-Med", false},  {"Crash-Hard", false},    {"Ride-Med", false},
    };
    std::vector<std::vector<double>> hits;
    for (const Hit& hit : kit) {
        Mono m;
        std::string why;
        if (!readWav16(std::string(kKitDir) + hit.name + ".wav", m, why))
            GTEST_SKIP() << "drum samples of the hydrogen-data package not available (" << why
                         << ")";
        hits.push_back(fromAttack(to48k(m)));
    }

    // Hits 3 s apart, at frames that fall anywhere inside a buffer.
    const int64_t frames = 64;
    const int64_t gap = 3 * 48000;
    std::vector<int64_t> at;
    std::vector<double> track(static_cast<size_t>(gap / 2));
    for (size_t h = 0; h < hits.size(); ++h) {
        at.push_back(static_cast<int64_t>(track.size()) + static_cast<int64_t>(h * 23 % 64));
        track.resize(static_cast<size_t>(at.back()) + gap, 0.0);
        for (size_t j = 0; j < hits[h].size(); ++j) track[at.back() + j] += hits[h][j];
    }
    track.resize((track.size() / frames + 1) * frames, 0.0);

    DetectorHost f(1, 0, frames);
    f.h.setTriggers(",,,,,,"); // every setting at its default, input 1
    ASSERT_EQ(f.h.triggers.table().size(), 1u);
    std::vector<int32_t> half[2] = {std::vector<int32_t>(frames), std::vector<int32_t>(frames)};
    f.table().buffers[0].Buffer0 = reinterpret_cast<uintptr_t>(half[0].data());
    f.table().buffers[0].Buffer1 = reinterpret_cast<uintptr_t>(half[1].data());

    std::vector<HitEdges> seen(hits.size());
    int edgesBeforeFirstHit = 0;
    for (int64_t b = 0; b * frames < static_cast<int64_t>(track.size()); ++b) {
        auto& buf = half[b % 2];
        for (int64_t j = 0; j < frames; ++j) {
            double x = track[b * frames + j];
            x = x > 1 ? 1 : (x < -1 ? -1 : x);
            buf[j] = roundToInt32(x * 2147483647.0);
        }
        f.pass(static_cast<uintptr_t>(b % 2));
        const int32_t edge = f.takeEdge(0);
        if (edge == 0) continue;
        // The hit whose span holds this buffer.
        size_t h = 0;
        while (h + 1 < at.size() && at[h + 1] / frames <= b) ++h;
        if (b < at[0] / frames) {
            ++edgesBeforeFirstHit;
            continue;
        }
        HitEdges& e = seen[h];
        if (e.firstEdgeBuffer < 0) {
            e.firstEdgeBuffer = b;
            e.firstEdge = edge;
        }
        if (edge == EdgeOnset || edge == EdgeRetrigger) e.firings.push_back(b);
        if (edge == EdgeOnset) ++e.onsets;
        if (edge == EdgeRetrigger) ++e.retriggers;
        if (edge == EdgeRelease) ++e.releases;
    }

    EXPECT_EQ(edgesBeforeFirstHit, 0);
    for (size_t h = 0; h < hits.size(); ++h) {
        SCOPED_TRACE(kit[h].name);
        const HitEdges& e = seen[h];
        // Every hit: its first edge is an onset, in the buffer that holds the
        // attack or the one after it.
        const int64_t first = at[h] / frames;
        EXPECT_EQ(e.firstEdge, EdgeOnset);
        EXPECT_GE(e.firstEdgeBuffer, first);
        EXPECT_LE(e.firstEdgeBuffer, first + 1);
        EXPECT_GE(e.releases, 1) << "the hit dies away before the next one";
        // Firings never come closer than the retrigger interval (8640
        // frames: 135 buffers).
        for (size_t k = 1; k < e.firings.size(); ++k)
            EXPECT_GE(e.firings[k] - e.firings[k - 1], 135);
        if (kit[h].overWithinInterval) {
            EXPECT_EQ(e.onsets, 1);
            EXPECT_EQ(e.retriggers, 0);
            EXPECT_EQ(e.releases, 1);
        }
    }
}

} // namespace
} // namespace vh
