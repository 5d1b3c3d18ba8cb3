#pragma once
// The voice table and the mixer. The slots belong to the callback thread:
// the output pass mixes them, removes the voices that end, and applies the
// changes the command thread queued (start, stop, gain, stop all) at the
// top of each pass, so each change acts from the next buffer. Finished voice
// ids go to the report thread through a ring. The command thread keeps its
// own view of which slot holds which id, so PLAY, STOPVOICE and STATE's voice
// count agree at once without asking the callback.
//
// The callback side takes no lock, allocates nothing and frees nothing: ids
// change hands by swapping strings between entries made in advance, and any
// memory they own is freed later by the command or the report thread.
//
// Bound triggers start voices on the callback's side (startBound), in slots
// that the two sides share out without waiting: each side marks the slot it
// means to take in its own atomic word and then looks at the other's, so at
// most one of them takes a free slot (bound_ for the callback, claimed_ for
// the command thread). A bound voice's id is its binding's; the command
// thread finds bound voices through bound_.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "asio/asio_types.hpp"
#include "platform/platform.hpp"
#include "playback/bindings.hpp"
#include "playback/clip.hpp"
#include "support/spsc_ring.hpp"

namespace vh {

inline constexpr size_t kVoiceCommands = 1024;
inline constexpr size_t kFinishedIds = 4096;

// The opened outputs as the output pass writes them.
struct OutputBuffers {
    const asioBufferInfo* buffers = nullptr; // inputs first, then outputs
    const int32_t* sampleTypes = nullptr;    // one per entry of buffers
    size_t entries = 0;
    int64_t inputChannels = 0;
    int64_t outputChannels = 0;
    int64_t frames = 0;
};

struct VoiceCommand {
    // StopBound and GainBound act on the bound voices with the id.
    enum Kind : uint8_t { Start, Stop, Gain, StopAll, StopBound, GainBound };
    Kind kind = Start;
    int slot = 0;
    uint64_t serial = 0;
    std::string id; // Start: swapped into the slot; StopBound, GainBound: compared
    const waveClip* clip = nullptr;
    double step = 1;
    double gain = 1;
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
    // queue (full only when the callback stopped taking it) and returns
    // false, having changed nothing, when none came.
    static constexpr int kQueueWaitMillis = 100;
    // A new voice in the lowest free slot; a full table gives up slot 0.
    bool start(const std::string& id, const waveClip* clip, double step, double gain);
    bool stop(std::string_view id); // every voice with this id, silently
    bool setGain(std::string_view id, double gain);
    bool stopAll();
    int64_t voiceCount() const; // started and not ended, as the command thread sees it
    // Only while no pass runs: drops queued changes and every voice, silently.
    void clear();

    // --- callback thread --------------------------------------------------------
    // The output pass over buffer half `index`. Returns false when there are
    // no outputs (nothing written).
    bool process(const OutputBuffers& out, uintptr_t index, platform::WakeChannel& wake) noexcept;
    // Applies the queued changes (the top of every pass).
    void applyCommands() noexcept;
    // A voice of a binding, for a hit of this level: in the lowest free slot,
    // a full table giving up slot 0, as PLAY's. It sounds from this pass on.
    void startBound(const binding& b, int32_t level, double step) noexcept;
    // Silences the bound voices this trigger position started, without end
    // events.
    void choke(int position) noexcept;
    // The slots: voices[s] points at voiceStore[s] or is null.
    std::array<voice*, kVoiceSlots> voices{};
    std::array<voice, kVoiceSlots> voiceStore;

    // --- report thread ----------------------------------------------------------
    // A bound voice's entry holds a use of its binding: release it once read.
    SpscRing<FinishedVoice, kFinishedIds>& finished() noexcept { return finished_; }

  private:
    struct Claim {
        uint64_t serial = 0; // 0: free
        std::string id;
    };
    bool live(int slot) const;
    bool roomFor(size_t entries); // waits up to kQueueWaitMillis
    VoiceCommand& nextCommand();  // after roomFor
    void finish(int slot, platform::WakeChannel& wake) noexcept;
    void dropBound(size_t slot) noexcept; // empties a slot holding a bound voice
    bool claimedLive(size_t slot) const noexcept;
    // The bound voice in a slot and which start made it, read consistently;
    // false when the slot holds none.
    bool boundAt(size_t slot, const binding*& b, uint64_t& start) const;
    // Marks the bound voices with the id (any id for "") as stopped in this
    // thread's view; true when there was one.
    bool markBoundStopped(std::string_view id, bool anyId);

    // Command side.
    std::array<Claim, kVoiceSlots> claims_;
    uint64_t nextSerial_ = 1;
    // Written by the callback: the serial of the last voice that left each
    // slot on the callback's side.
    std::array<std::atomic<uint64_t>, kVoiceSlots> ended_{};
    // The serial each slot's claim holds (0: none), written by the command
    // thread; the binding of the bound voice in each slot (null: none),
    // written by the callback.
    std::array<std::atomic<uint64_t>, kVoiceSlots> claimed_{};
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
