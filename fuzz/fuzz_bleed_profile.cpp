// A bleed profile's text: parseBleedProfile on arbitrary text. What it
// accepts is inside every limit, writes back to a text that reads back the
// same, and a canceller made from it cleans a block into finite samples.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bleed/bleed_canceller.hpp"
#include "bleed/bleed_profile.hpp"
#include "fuzz_common.hpp"

// Takes the whole input as one profile text and returns early when it is refused, after checking
// the error. An accepted profile is range-checked first, then formatted and parsed again, and only
// then run through a canceller. Since fail() aborts, each stage sees only a profile that passed
// the one before.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vh::Result<vh::bleedProfile> r = vh::parseBleedProfile(text);
    if (!r.ok()) {
        if (r.error().rfind("bleed profile: ", 0) != 0) vhfuzz::fail("unprefixed error", text);
        return 0;
    }
    const vh::bleedProfile& p = r.value();
    if (p.inputs() < 1 || p.inputs() > vh::bleedProfile::kMaxInputs)
        vhfuzz::fail("inputs outside 1..8", text);
    for (const vh::bleedPath& b : p.Paths) {
        // Positions count from 0, so with two inputs only the paths 0 to 1 and 1 to 0 pass.
        if (b.Source == b.Destination || b.Source < 0 || b.Destination < 0 ||
            b.Source >= p.inputs() || b.Destination >= p.inputs())
            vhfuzz::fail("a path outside the positions", text);
        if (b.Lag < 1 || b.Lag > vh::bleedProfile::kMaxLag || b.Taps.empty() ||
            b.Taps.size() > static_cast<size_t>(vh::bleedProfile::kMaxTaps))
            vhfuzz::fail("a path's lag or taps outside their limits", text);
        // The isfinite test is needed for NaN, which compares false with 4 and would slip past the
        // range test.
        for (double t : b.Taps)
            if (!std::isfinite(t) || std::fabs(t) > 4) vhfuzz::fail("a tap outside -4..4", text);
    }
    const std::string again = vh::formatBleedProfile(p);
    const vh::Result<vh::bleedProfile> back = vh::parseBleedProfile(again);
    if (!back.ok()) vhfuzz::fail("its own text refused", again);
    // Compares the two formatted texts, not the fuzzer's input, which may spell the same profile
    // differently.
    if (vh::formatBleedProfile(back.value()) != again)
        vhfuzz::fail("text changed on a round trip", again);

    vh::bleedCanceller c(p);
    std::vector<std::vector<double>> io(static_cast<size_t>(p.inputs()), std::vector<double>(64));
    std::vector<double*> ptr;
    for (size_t k = 0; k < io.size(); ++k) {
        // A single 1.0 per input, each one sample later than the last: input 0 at sample 0, input
        // 1 at sample 1.
        for (size_t j = 0; j < 64; ++j) io[k][j] = j == k ? 1.0 : 0.0;
        ptr.push_back(io[k].data());
    }
    // The buffers are not refilled between calls, so what one call leaves in them is the next
    // one's input.
    for (int block = 0; block < 4; ++block) c.process(ptr.data(), 64);
    for (const auto& x : io)
        for (double v : x)
            if (!std::isfinite(v)) vhfuzz::fail("a sample not finite after cancelling", text);
    return 0;
}
