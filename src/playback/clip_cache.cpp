// The clip cache: every clip loaded so far, by its path text, for the life of
// the process. Only the command thread loads; the callback thread reads clips
// through its voices and never touches the cache.
#include <memory>
#include <mutex>
#include <utility>

#include "engine/host.hpp"
#include "playback/wave_loader.hpp"

namespace vh {

Status host::preload(const std::string& path) {
    // Held across the lookup, the whole load and the insertion; a fault
    // thrown by the loader releases it on the way out and caches nothing.
    std::lock_guard<std::mutex> lock(clipMu);
    if (clips.find(path) != clips.end()) return std::nullopt;
    Result<waveClip> loaded = loadWave(path);
    if (!loaded.ok()) return loaded.error();
    clips.emplace(path, std::make_unique<const waveClip>(std::move(loaded.value())));
    return std::nullopt;
}

} // namespace vh
