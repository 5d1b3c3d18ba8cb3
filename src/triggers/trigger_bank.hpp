#pragma once
// The trigger bank: the trigger table, each trigger's filters and detector
// state, and the results the report thread reads (level and on slots, one
// ring of edges per table position).
//
// Threads: the command thread hands over whole new tables (publish); the
// callback thread runs the detector pass on the table it holds and swaps in
// a newer one between two passes; the table it lets go goes back to the
// command thread through a ring and is freed there. The callback side takes
// no lock, allocates nothing and frees nothing.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.hpp"
#include "support/spsc_ring.hpp"
#include "triggers/band_filter.hpp"
#include "triggers/edges.hpp"
#include "triggers/trigger.hpp"

namespace vh {

inline constexpr int kTriggerSlots = 8;
// Edges of one position waiting for the report thread. Each needs a buffer
// of its own, so this holds far more than any report thread falls behind.
inline constexpr size_t kEdgeRing = 256;

// The opened inputs as the detector pass reads them: plain arrays of
// samples on the scale -1..+1, `frames` each. Array k holds driver input
// firstChannel + k + 1 (a trigger's InputChannel); it is null where the
// pass has no samples of that input (no buffer address this time, or no
// trigger watches it), and then nothing of its triggers moves.
struct InputFrames {
    const double* const* channels = nullptr;
    int64_t count = 0; // opened inputs
    int64_t firstChannel = 0;
    int64_t frames = 0;
    int64_t sampleRate = 48000;

    // The array index of driver input `inputChannel` (counted from 1 after
    // firstChannel), or -1 when that input is not among the opened ones.
    int64_t indexOf(int64_t inputChannel) const noexcept {
        int64_t k;
        if (__builtin_sub_overflow(inputChannel, firstChannel, &k) || k < 1 || k > count) return -1;
        return k - 1;
    }
};

// One position's waiting edges as the report thread takes them: it is the
// ring's one consumer; only the detector pass adds to it.
class EdgeReader {
  public:
    explicit EdgeReader(SpscRing<Edge, kEdgeRing>& ring) : ring_(ring) {}
    const Edge* front() noexcept { return ring_.front(); }
    void pop() noexcept { ring_.pop(); }
    size_t size() const noexcept { return ring_.size(); }
    bool empty() const noexcept { return ring_.empty(); }

  private:
    SpscRing<Edge, kEdgeRing>& ring_;
};

// What the detector passes leave for the report thread and STATE: each
// position's level and on state, its edges, its crosstalk drops. Only the
// bank writes them; everyone else reads (and the report thread takes the
// edges).
class TriggerResults {
  public:
    int32_t level(int i) const noexcept { return levels_[static_cast<size_t>(i)].load(); }
    int32_t on(int i) const noexcept { return ons_[static_cast<size_t>(i)].load(); }
    // Onsets dropped as crosstalk since the engine started.
    int64_t crosstalkDrops(int i) const noexcept {
        return drops_[static_cast<size_t>(i)].load(std::memory_order_relaxed);
    }
    EdgeReader edges(int i) noexcept { return EdgeReader(edges_[static_cast<size_t>(i)]); }
    // The oldest waiting edge's code of position i, or 0.
    int32_t peekEdge(int i) noexcept;

  private:
    friend class TriggerBank;
    friend struct TriggerBankTestView; // tests set results without a pass
    std::array<std::atomic<int32_t>, kTriggerSlots> levels_{};
    std::array<std::atomic<int32_t>, kTriggerSlots> ons_{};
    std::array<SpscRing<Edge, kEdgeRing>, kTriggerSlots> edges_;
    std::array<std::atomic<int64_t>, kTriggerSlots> drops_{};
};

class TriggerBank {
  public:
    using Table = std::vector<trigger>;

    TriggerBank();
    TriggerBank(const TriggerBank&) = delete;
    TriggerBank& operator=(const TriggerBank&) = delete;
    ~TriggerBank();

    // --- command thread -----------------------------------------------------------
    // Hands a new table to the callback, which takes it before its next pass.
    // Frees the tables the callback let go of since the last call.
    void publish(Table table);
    // Only while no pass runs (before the driver starts): takes the newest
    // table at once and sets every filter up for rate, state cleared, the
    // level words at 0.
    void prepare(int64_t rate);

    // Only while no pass runs (it frees the tables let go of, and the one it
    // replaces): the table the next pass runs on, a newer one taken at once.
    Table& table();

    // --- callback thread --------------------------------------------------------
    // The top of a detector pass: takes a newer table, if one was handed
    // over, and clears the hits. Before watchedInputs and detect.
    void beginPass() noexcept;
    // The driver input each position's trigger reads in this pass (its
    // InputChannel), 0 for none: the inputs whose samples detect needs.
    std::array<int64_t, kTriggerSlots> watchedInputs() const noexcept;
    // The detector pass over one buffer whose first frame is `firstFrame`
    // of the stream; edges wake the report thread through wake.
    void detect(const InputFrames& in, platform::WakeChannel& wake,
                int64_t firstFrame = 0) noexcept;
    // The level of each position's onset or retrigger in the last pass, -1
    // for none: what bound triggers start their voices from.
    const std::array<int32_t, kTriggerSlots>& hits() const noexcept { return hits_; }

    // --- report thread (and STATE) ----------------------------------------------
    TriggerResults& results() noexcept { return results_; }

  private:
    friend struct TriggerBankTestView; // tests set hits without a pass
    void collect();
    // The rest of position i's pass once its block is filtered and
    // measured: level, state and edges. Returns true when the trigger's
    // edges wait for the whole pass (crosstalk rejection on): its outcome is
    // then in held_[i].
    bool step(size_t i, trigger& t, const BlockMeasure& m, uint64_t fedBefore,
              const InputFrames& in, platform::WakeChannel& wake, int64_t firstFrame) noexcept;
    CrosstalkVerdict judge(const Table& table, size_t count, size_t i, int64_t at,
                           double peak) const noexcept;
    void settle(Table& table, size_t count, size_t i, platform::WakeChannel& wake) noexcept;
    void emit(size_t i, int32_t code, int32_t level, int64_t frame,
              platform::WakeChannel& wake) noexcept;

    TriggerResults results_;
    std::array<int32_t, kTriggerSlots> hits_{};
    int64_t clock_ = 0; // frames of the passes run, the time base of rises
    std::array<drumDetector::Outcome, kTriggerSlots> held_{};
    std::array<int32_t, kTriggerSlots> heldLevel_{}; // the buffer's level, for a release
    // The held outcome's stream frames: its onset's start, and its buffer's
    // first frame (for a release).
    std::array<int64_t, kTriggerSlots> heldOnsetFrame_{};
    std::array<int64_t, kTriggerSlots> heldBufferFrame_{};

    Table* active_;                        // the callback's
    std::atomic<Table*> pending_{nullptr}; // handed over, not taken yet
    SpscRing<Table*, 8> retired_;          // callback -> command thread
};

} // namespace vh
