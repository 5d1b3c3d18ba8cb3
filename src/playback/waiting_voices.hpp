#pragma once
// The voices scheduled for a later buffer, waiting for it: the callback's
// table, and the one owner of how many may wait. The command thread asks
// admits() before it queues a scheduled start, counting the starts it asked
// for that have not sounded yet; so the callback always finds a free place,
// and no other code knows the capacity.
#include <array>
#include <cstddef>

#include "playback/clip.hpp"

namespace vh {

class WaitingVoices {
  public:
    static constexpr int kCapacity = 64;

    // Command thread: whether one more scheduled start may be queued beside
    // `waiting` ones already asked for.
    static constexpr bool admits(int waiting) noexcept { return waiting < kCapacity; }

    // --- callback thread (the command thread only while no pass runs) ---------
    static constexpr size_t size() noexcept { return kCapacity; }
    bool used(size_t k) const noexcept { return used_[k]; }
    voice& at(size_t k) noexcept { return voices_[k]; }
    // The first free place, now in use; null only when the command thread
    // queued more than admits() lets it.
    voice* take() noexcept {
        for (size_t k = 0; k < voices_.size(); ++k) {
            if (used_[k]) continue;
            used_[k] = true;
            return &voices_[k];
        }
        return nullptr;
    }
    void release(size_t k) noexcept { used_[k] = false; }
    void clear() noexcept { used_.fill(false); }
    // Every place's voice, in use or not (their id texts).
    const std::array<voice, kCapacity>& all() const noexcept { return voices_; }

  private:
    std::array<voice, kCapacity> voices_;
    std::array<bool, kCapacity> used_{};
};

} // namespace vh
