// The trigger spec of TRIGGERS: host::setTriggers on arbitrary text, then the
// table checked against the rules of the spec text: at most eight triggers,
// one per accepted entry in order, every setting within its limits (a NaN
// setting passes them unchanged), a fresh detector state, and band filter
// coefficients that are finite and inside (0, 1].
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host.hpp"
#include "fuzz_common.hpp"
#include "protocol/fields.hpp"

namespace {

vh::host* engine = nullptr;

// Rates the filters are set up for: the usual ones, and the ends of the
// signed range that a driver's report could bring (below 1 is taken as 1).
constexpr int64_t kRates[] = {48000, 44100, 96000, 8000, 1, 0, -48000, INT64_MAX, INT64_MIN};

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool sameDouble(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// A limit applied with plain comparisons: NaN stays NaN.
double clampTo(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

void checkFilter(const vh::bandFilter& f, std::string_view spec) {
    vhfuzz::require(std::isfinite(f.hpAlpha) && f.hpAlpha > 0 && f.hpAlpha <= 1,
                    "high-pass coefficient outside (0, 1]", spec);
    vhfuzz::require(std::isfinite(f.lpAlpha) && f.lpAlpha > 0 && f.lpAlpha <= 1,
                    "low-pass coefficient outside (0, 1]", spec);
    for (int s = 0; s < 2; ++s) {
        vhfuzz::require(f.hpPrevIn[s] == 0 && f.hpPrevOut[s] == 0 && f.lpOut[s] == 0,
                        "filter state not cleared", spec);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine = vh::newHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view spec(reinterpret_cast<const char*>(data), size);
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += data[i];
    const int64_t rate = kRates[sum % (sizeof kRates / sizeof kRates[0])];
    engine->session.driverless(rate); // the rate TRIGGERS sets filters up for

    const std::vector<vh::trigger> before = engine->triggers.table();
    const int64_t refused = engine->setTriggers(spec);

    // The table as the next detector pass would take it (no pass runs here).
    const std::vector<vh::trigger> table = engine->triggers.table();
    vhfuzz::require(table.size() <= 8, "more than eight triggers", spec);
    if (refused != 0) {
        // A refused list changes nothing of the table.
        vhfuzz::require(refused >= 1, "refused position below 1", spec);
        vhfuzz::require(table.size() == before.size(), "a refused list changed the table", spec);
        for (size_t i = 0; i < table.size(); ++i)
            vhfuzz::require(table[i].Number == before[i].Number &&
                                table[i].InputChannel == before[i].InputChannel,
                            "a refused list changed an entry", spec);
        return 0;
    }

    // The accepted entries: not empty, seven fields or more, the first eight.
    size_t position = 0;
    for (std::string_view entry : split(spec, ';')) {
        if (entry.empty() || position == 8) continue;
        const std::vector<std::string_view> f = split(entry, ',');
        if (f.size() < 7) continue;
        vhfuzz::require(position < table.size(), "an accepted entry is missing", spec);
        const vh::trigger& t = table[position];
        ++position;
        const auto pos = static_cast<int64_t>(position);

        vhfuzz::require(t.Number == vh::parseInt(f[0], pos), "trigger number", spec);
        vhfuzz::require(t.InputChannel == vh::parseInt(f[1], pos), "trigger input", spec);
        const double low = clampTo(vh::parseFloat(f[2], 20), 20, 19999);
        double high = clampTo(vh::parseFloat(f[3], 20000), 21, 20000);
        if (high <= low) high = low + 1;
        const double threshold = clampTo(vh::parseFloat(f[4], 35), 0, 100);
        vhfuzz::require(sameDouble(t.LowHz, low), "low corner", spec);
        vhfuzz::require(sameDouble(t.HighHz, high), "high corner", spec);
        vhfuzz::require(sameDouble(t.Threshold, threshold), "threshold", spec);
        vhfuzz::require(t.RetrigMs == vh::parseInt(f[5], 180), "retrigger interval", spec);
        vhfuzz::require(t.Enabled == (vh::parseInt(f[6], 1) != 0), "enabled flag", spec);

        // The limits themselves, whatever the field readers gave.
        vhfuzz::require(std::isnan(t.LowHz) || (t.LowHz >= 20 && t.LowHz <= 19999),
                        "low corner outside 20..19999", spec);
        vhfuzz::require(std::isnan(t.HighHz) || std::isnan(t.LowHz) || t.HighHz > t.LowHz,
                        "high corner not above the low one", spec);
        vhfuzz::require(std::isnan(t.HighHz) || (t.HighHz >= 21 && t.HighHz <= 20000),
                        "high corner outside 21..20000", spec);
        vhfuzz::require(std::isnan(t.Threshold) || (t.Threshold >= 0 && t.Threshold <= 100),
                        "threshold outside 0..100", spec);

        vhfuzz::require(!t.On && t.FramesSinceFire == vh::kNeverFired && t.Valley == 100,
                        "a new trigger does not start from the initial state", spec);
        checkFilter(t.Filter, spec);
        vh::bandFilter expected;
        expected.setup(rate, t.LowHz, t.HighHz);
        vhfuzz::require(sameDouble(t.Filter.hpAlpha, expected.hpAlpha) &&
                            sameDouble(t.Filter.lpAlpha, expected.lpAlpha),
                        "coefficients not computed for the host's rate", spec);
    }
    vhfuzz::require(position == table.size(), "a trigger from no accepted entry", spec);
    return 0;
}
