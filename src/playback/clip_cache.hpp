#pragma once
// The clip cache: every clip loaded so far, by its path text, for the life of
// the cache. Only the command thread uses it; the callback reads clips
// through its voices, and a clip never moves or changes once loaded.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "playback/clip.hpp"
#include "support/result.hpp"

namespace vh {

class ClipCache {
  public:
    // Loads the clip at a path, or gives the error to answer with.
    using Loader = std::function<Result<waveClip>(const std::string& path)>;

    // The engine's loader is the WAV reader; tests give their own.
    ClipCache();
    explicit ClipCache(Loader loader) : loader_(std::move(loader)) {}

    // The clip for this exact path text, loading it the first time; else the
    // loader's error, and nothing is cached. A fault thrown by the loader
    // passes through and caches nothing either.
    Result<const waveClip*> get(const std::string& path);

    // The cached clip, or null.
    const waveClip* find(const std::string& path) const;

  private:
    Loader loader_;
    std::unordered_map<std::string, std::unique_ptr<const waveClip>> clips_;
};

} // namespace vh
