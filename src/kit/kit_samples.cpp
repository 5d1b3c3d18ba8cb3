/*
 * Decodes the kit's distinct sample paths in order of first use, so clip i belongs to entry i of
 * samplePaths().
 */
#include "kit/kit_samples.hpp"

#include "kit/sample_decoder.hpp"

namespace vh::kit {

Result<std::vector<KitClip>> decodeKitSamples(const Kit& kit) {
    std::vector<KitClip> out;
    for (const std::string& path : kit.samplePaths()) {
        auto clip = decodeSample(path);
        if (!clip.ok()) return Result<std::vector<KitClip>>::failure(clip.error());
        out.push_back({path, std::move(clip.value())});
    }
    return out;
}

} // namespace vh::kit
