/*
 * Answers a path from the map when it can, and otherwise runs the loader and stores the clip it
 * returns.
 */
#include "playback/clip_cache.hpp"

#include <utility>

#include "playback/wave_loader.hpp"

namespace vh {

ClipCache::ClipCache() : loader_(loadWave) {}

Result<const waveClip*> ClipCache::get(const std::string& path) {
    if (const waveClip* cached = find(path)) return cached;
    Result<waveClip> loaded = loader_(path);
    if (!loaded.ok()) return Result<const waveClip*>::failure(loaded.error());
    auto clip = std::make_unique<const waveClip>(std::move(loaded.value()));
    const waveClip* made = clip.get();
    // The map owns the clip through a pointer, so a later rehash leaves the address in made valid.
    clips_.emplace(path, std::move(clip));
    return made;
}

const waveClip* ClipCache::find(const std::string& path) const {
    auto found = clips_.find(path);
    return found == clips_.end() ? nullptr : found->second.get();
}

} // namespace vh
