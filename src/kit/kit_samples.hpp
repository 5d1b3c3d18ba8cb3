#pragma once
// The decoded samples of a kit: every file it names, read once.
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "playback/clip.hpp"
#include "support/result.hpp"

namespace vh::kit {

struct KitClip {
    std::string path;
    waveClip clip;
};

// All or nothing: the first sample that cannot be read fails the whole kit,
// its path named in the error, and nothing decoded is kept.
Result<std::vector<KitClip>> decodeKitSamples(const Kit& kit);

} // namespace vh::kit
