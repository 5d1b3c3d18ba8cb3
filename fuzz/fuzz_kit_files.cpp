// Kit files and kit samples on arbitrary bytes. The first byte picks the
// reader: an SFZ file, a Hydrogen drumkit.xml, or a sample file for the
// decoder; the rest is the file. A kit that reads must hold what the engine
// relies on (layers with samples, velocity ranges within 0 to 100 and in
// order, finite gains), and a map of its instruments by name and by note
// must resolve or fail with a message, never throw or crash. A decoded
// sample has one or two channels, a positive rate and whole frames.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/kit.hpp"
#include "kit/kit_map.hpp"
#include "kit/sample_decoder.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkKit(const vh::kit::Kit& kit) {
    std::string map;
    int position = 1;
    for (const auto& inst : kit.instruments) {
        for (const auto& layer : inst.layers) {
            check(!layer.samples.empty());
            check(layer.minVelocity >= 0 && layer.maxVelocity <= 100 &&
                  layer.minVelocity <= layer.maxVelocity);
            for (const auto& s : layer.samples) {
                check(!s.path.empty());
                check(std::isfinite(s.gain) && s.gain >= 0);
                check(s.randomLow >= 0 && s.randomLow < s.randomHigh && s.randomHigh <= 1);
            }
        }
        if (position <= vh::kit::kKitPositions) {
            if (!map.empty()) map += ",";
            const bool byName = position % 2 == 0 || inst.note < 0;
            map +=
                std::to_string(position) + "=" + (byName ? inst.name : std::to_string(inst.note));
            ++position;
        }
    }
    auto r = vh::kit::resolveKitMap(kit, map);
    if (r.ok())
        for (const auto& e : r.value())
            check(e.instrument >= 0 && static_cast<size_t>(e.instrument) < kit.instruments.size());
    else
        check(!r.error().empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto kit = vh::kit::parseSfzKit(text, "/kits", "/kits/fuzz.sfz");
        if (kit.ok())
            checkKit(kit.value());
        else
            check(!kit.error().empty());
        break;
    }
    case 1: {
        auto kit = vh::kit::parseHydrogenKit(text, "/kits", "/kits/drumkit.xml");
        if (kit.ok())
            checkKit(kit.value());
        else
            check(!kit.error().empty());
        break;
    }
    default: {
        auto clip = vh::kit::decodeSampleBytes("fuzz", data + 1, size - 1);
        if (clip.ok()) {
            const auto& c = clip.value();
            check(c.Channels == 1 || c.Channels == 2);
            check(c.SampleRate > 0);
            check(c.Data.size() % static_cast<size_t>(c.Channels) == 0);
        } else {
            check(!clip.error().empty());
        }
        break;
    }
    }
    return 0;
}
