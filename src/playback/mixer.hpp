#pragma once
// The voice table and the mixer. The slots belong to the callback thread
// alone: it is the one allocator of slots. PLAY (at once or at a frame of
// the stream), STOPVOICE, GAIN and STOPALLVOICES are requests queued for it,
// applied at the top of each pass, so each acts from the next buffer;
// bound triggers start their voices on the callback's side, in the same
// pass (one call a buffer cycle: process).
// A voice scheduled for a later buffer waits in a table of its own until its
// buffer comes, then takes a slot and starts at its very frame. Finished
// voice ids go to the report thread through a ring.
//
// The command thread keeps a record of each PLAY voice it asked for (its id,
// whether it was stopped); the callback marks a record's voice as sounding
// or gone in one atomic word per record. So PLAY, STOPVOICE and STATE's
// voice count agree at once without asking the callback to wait.
//
// The callback side takes no lock, allocates nothing and frees nothing: ids
// change hands by swapping strings between entries made in advance, and any
// memory they own is freed later by the command or the report thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "playback/bindings.hpp"
#include "playback/clip.hpp"
#include "playback/waiting_voices.hpp"
#include "support/spsc_ring.hpp"

namespace vh {

inline constexpr size_t kVoiceCommands = 1024;
inline constexpr size_t kFinishedIds = 4096;

// Where the output pass writes: one array of `frames` doubles per opened
// output. The mix goes to the first two (left, right) unclamped, every
// further one gets silence; whoever stores them in a device format clamps.
struct OutputFrames {
    double* const* channels = nullptr;
    int64_t count = 0; // opened outputs
    int64_t frames = 0;
};

// PLAYs that may be scheduled ahead at once (the waiting table's capacity).
inline constexpr int kScheduledVoices = WaitingVoices::kCapacity;
// Records of PLAY voices the command thread may hold: every start the queue
// can hold, plus every voice sounding or waiting.
inline constexpr int kVoiceRequests = static_cast<int>(kVoiceCommands) + 4 * kVoiceSlots;

struct VoiceCommand {
    // Stop and Gain act on every voice with the id, bound ones included.
    enum Kind : uint8_t { Start, Stop, Gain, StopAll };
    Kind kind = Start;
    int request = -1; // Start: the command thread's record
    uint64_t serial = 0;
    std::string id; // Start: swapped into the voice; Stop, Gain: compared
    const waveClip* clip = nullptr;
    double step = 1;
    double gain = 1;
    int64_t frame = 0; // Start: the stream frame to start at; 0: at once
};

// Whether the output pass may use its AVX2 loops on processors that have
// them (by default it does). The sums are the same bits either way; tests
// turn them off to check the portable loops too.
void setWideMixing(bool allowed) noexcept;
bool wideMixing() noexcept; // allowed and available

class Mixer {
  public:
    Mixer() = default;
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // --- command thread -----------------------------------------------------------
    // Each change waits at most kQueueWaitMillis for room in the change
    // queue (full only when the callback stopped taking it) and fails,
    // having changed nothing, when none came.
    static constexpr int kQueueWaitMillis = 100;
    enum class StartResult { Queued, WaitingFull, Blocked };
    // A new voice, from the next buffer (frame 0) or from that frame of the
    // stream: in the lowest free slot once it starts, a full table giving up
    // slot 0. WaitingFull (nothing queued) when kScheduledVoices starts
    // already wait for a later frame and this one would too.
    StartResult start(const std::string& id, const waveClip* clip, double step, double gain,
                      int64_t frame = 0);
    bool stop(std::string_view id); // every voice with this id, silently
    bool setGain(std::string_view id, double gain);
    bool stopAll();
    int64_t voiceCount() const; // started and not ended, as the command thread sees it
    // Bytes of id text the mixer holds outside its string objects (only
    // while no pass runs): what the ids of recent voices need, never more
    // because longer ids came earlier.
    size_t idStorage() const;
    // Only while no pass runs: drops queued changes and every voice, silently.
    void clear();

    // --- callback thread --------------------------------------------------------
    // One buffer cycle's pass: where it sits in the stream, and the bound
    // positions that fired in it.
    struct Pass {
        int64_t firstFrame = 0;
        int64_t frames = 0;
        // The level each position fired at in this buffer (-1: it did not);
        // null when none fired.
        const std::array<int32_t, kBindingPositions>* hits = nullptr;
        const BindingTable* bindings = nullptr;
        int64_t rate = 48000; // the bound voices' clip steps are set for it
    };
    // The mixer's one step of a buffer cycle: the queued changes applied and
    // the waiting voices whose frame falls in this buffer placed; a voice
    // started for every bound position that fired (choke first), so it
    // sounds in this very buffer; then every voice mixed into out and
    // advanced, and the voices that reached their end finished. Returns
    // false, having mixed nothing, when there are no outputs.
    bool process(const Pass& pass, const OutputFrames& out, platform::WakeChannel& wake) noexcept;
    // Scheduled starts that found their frame already past (any thread).
    int64_t lateStarts() const noexcept { return late_.load(std::memory_order_relaxed); }

    // --- report thread ----------------------------------------------------------
    // A bound voice's entry holds a use of its binding: release it once read.
    SpscRing<FinishedVoice, kFinishedIds>& finished() noexcept { return finished_; }

  private:
    friend struct MixerTestView; // tests put voices into slots and read them

    // The steps of process(). The queued changes applied and the scheduled
    // voices whose frame falls in this pass started.
    void applyCommands() noexcept;
    // The voices of the bound positions that fired.
    void startBoundVoices(const Pass& pass) noexcept;
    // A voice of a binding, for a hit of this level: in the lowest free slot,
    // a full table giving up slot 0, as PLAY's. It sounds from this pass on.
    void startBound(const binding& b, int32_t level, double step) noexcept;
    // Silences the bound voices this trigger position started, without end
    // events.
    void choke(int position) noexcept;
    // Every voice mixed into out.
    void mix(const OutputFrames& out, platform::WakeChannel& wake) noexcept;

    // A PLAY voice as the command thread knows it.
    struct Request {
        uint64_t serial = 0; // 0: free
        std::string id;
        bool stopped = false;   // STOPVOICE or STOPALLVOICES took it
        bool scheduled = false; // asked for a later frame
    };
    // What the callback did with a record's voice, in its word with the
    // serial: serial * 4 + phase.
    enum Phase : uint64_t { Queued = 0, Waiting = 1, Sounding = 2, Gone = 3 };
    Phase phaseOf(int r) const;
    bool live(int r) const;       // asked for, neither stopped nor gone
    bool roomFor(size_t entries); // waits up to kQueueWaitMillis
    VoiceCommand& nextCommand();  // after roomFor
    // A voice that reached its end; `frame` is the stream frame after its
    // last sample.
    void finish(int slot, int64_t frame, platform::WakeChannel& wake) noexcept;
    void dropBound(size_t slot) noexcept; // empties a slot holding a bound voice
    // Callback: a record's voice changes phase.
    void mark(const voice& v, Phase p) noexcept;
    // Callback: puts a started or due voice into a slot, `delay` frames into
    // this pass; the voice's strings are swapped, nothing is copied.
    void place(voice& from, int64_t delay) noexcept;
    size_t takeSlot() noexcept; // the lowest free slot, or slot 0 emptied
    // The bound voice in a slot and which start made it, read consistently;
    // false when the slot holds none.
    bool boundAt(size_t slot, const binding*& b, uint64_t& start) const;
    // Marks the bound voices with the id (any id for "") as stopped in this
    // thread's view; true when there was one.
    bool markBoundStopped(std::string_view id, bool anyId);

    // Callback side: the slots. voices_[s] points at voiceStore_[s] or is
    // null.
    std::array<voice*, kVoiceSlots> voices_{};
    std::array<voice, kVoiceSlots> voiceStore_;

    // Command side.
    std::array<Request, kVoiceRequests> requests_;
    int nextRequest_ = 0; // where the search for a free record starts
    uint64_t nextSerial_ = 1;
    // Written by the callback: each record's serial and phase.
    std::array<std::atomic<uint64_t>, kVoiceRequests> phase_{};
    // Callback side: voices waiting for a later buffer, and where the pass
    // sits in the stream.
    WaitingVoices waiting_;
    int64_t passFirst_ = 0;
    int64_t passFrames_ = 0;
    std::atomic<int64_t> late_{0};
    // The binding of the bound voice in each slot (null: none), written by
    // the callback.
    std::array<std::atomic<const binding*>, kVoiceSlots> bound_{};
    // Bound voices started in each slot so far (callback), and the start a
    // STOPVOICE or STOPALLVOICES stopped in each slot (command thread), so
    // STATE stops counting a stopped bound voice at once.
    std::array<std::atomic<uint64_t>, kVoiceSlots> boundStarts_{};
    std::array<uint64_t, kVoiceSlots> stoppedStart_{};
    SpscRing<VoiceCommand, kVoiceCommands> commands_;
    SpscRing<FinishedVoice, kFinishedIds> finished_;
};

} // namespace vh
