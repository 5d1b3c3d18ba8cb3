#pragma once
// Triggers bound to clips (BIND, UNBIND): eight positions, each holding an
// immutable binding. The command thread builds a new table for every change
// and publishes it with one atomic store; the callback thread reads the
// current table through a Snapshot, which takes no lock and no memory.
// Retired tables and bindings are freed by the command thread only once no
// snapshot can still hold them and no voice or unreported finish refers to
// them.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "playback/clip.hpp"

namespace vh {

inline constexpr int kBindingPositions = 8;
inline constexpr int kMaxLevel = 100;

// A voice's gain for a hit: gain x (level / 100) ^ curve, curve 0 giving the
// gain alone. Level 0 with a curve above 0 gives 0 (never 0^0 or a NaN from
// the power).
double velocityGain(double gain, double curve, int32_t level);

struct binding {
    int Position = 0; // 1 to 8
    std::string ID;   // the voice id its voices carry (decoded)
    const waveClip* Clip = nullptr;
    double Gain = 1;
    double Curve = 1;
    bool Choke = false;
    // The gain for every onset level, worked out on the command thread so
    // the callback does one lookup.
    std::array<double, kMaxLevel + 1> GainAt{};

    // Voices started from this binding that are still in the voice table,
    // plus their finishes not yet reported. Taken by the callback when it
    // starts a voice, given back by whoever removes the voice (or reports
    // its finish); a retired binding is freed only at zero.
    mutable std::atomic<int32_t> Users{0};

    void take() const { Users.fetch_add(1, std::memory_order_relaxed); }
    void release() const { Users.fetch_sub(1, std::memory_order_acq_rel); }
};

// Fills GainAt from Gain and Curve.
void prepareGains(binding& b);

// The id GAIN, STOPVOICE and TAVRI_DONE know a voice by: its binding's for
// a bound voice, else its own; for a sounding voice and a finished one.
template <typename Voice> const std::string& voiceId(const Voice& v) {
    return v.Bound != nullptr ? v.Bound->ID : v.ID;
}

class BindingTable {
  public:
    BindingTable();
    ~BindingTable();
    BindingTable(const BindingTable&) = delete;
    BindingTable& operator=(const BindingTable&) = delete;

    // --- command thread ---------------------------------------------------------
    // Puts b at its position (1 to 8), replacing what was there.
    void bind(std::unique_ptr<binding> b);
    // Empties one position (1 to 8), or all of them for 0.
    void unbind(int position);
    // Frees what no snapshot and no voice can reach any more. Called after
    // every change; what is still in use waits for a later call.
    void reclaim();
    // Bindings still held, current ones included (for tests).
    size_t held() const { return owned_.size(); }

    // --- callback thread --------------------------------------------------------
    // The table as it was when the snapshot began, valid for its lifetime.
    class Snapshot {
      public:
        explicit Snapshot(const BindingTable& t);
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;
        // Position 1 to 8; null when unbound.
        const binding* at(int position) const;

      private:
        const BindingTable& t_;
        const std::array<const binding*, kBindingPositions>* table_;
    };

  private:
    using Table = std::array<const binding*, kBindingPositions>;
    void publish(std::unique_ptr<Table> next);

    std::atomic<const Table*> current_{nullptr};
    mutable std::atomic<int32_t> readers_{0};
    // Owned by the command thread: the current table, tables retired but
    // maybe still read, and every binding not yet freed.
    std::unique_ptr<Table> table_;
    std::vector<std::unique_ptr<Table>> retired_;
    std::vector<std::unique_ptr<binding>> owned_;
};

} // namespace vh
