#pragma once
// The recorder: RECORD's takes. The buffer cycle copies the recorded
// channels of each buffer into a take's ring (TakeRing) as the driver's
// buffers hold them; a writer thread converts them to the file's samples,
// empties the ring into the take's file (WaveFileWriter) and writes the
// RECORD_DONE or RECORD_FAILED line when the take ends. The cycle never
// waits: when the ring is full (a stalled disk) it counts the buffer's
// frames as dropped, and the writer puts silence in their place, so the
// file keeps the stream's timeline.
//
// Threads: the command thread makes a take (file and ring), hands it to the
// cycle (arm) and takes it back (end: after retract() no cycle touches it),
// and frees it once the writer is done with it. The writer thread is made
// for the first take and kept, waiting for the next one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "recording/take_ring.hpp"
#include "recording/wave_file.hpp"
#include "support/result.hpp"

namespace vh {

// A source RECORD names: an input number (as TRIGGERS counts inputs) or the
// mix (the two outputs, as the driver plays them).
struct SourceName {
    bool mix = false;
    int64_t input = 0;
};
// Reads "1,2,mix" (blanks around items allowed, `mix` in any case). False
// for an empty list or item, an item that is neither, a source named twice.
bool readSources(std::string_view text, std::vector<SourceName>& out);

// Where one channel of the file comes from in the buffer cycle.
struct ChannelSource {
    bool mix = false;
    int64_t index = 0; // the input's array in the cycle; for the mix, 0 left and 1 right
    // The driver's buffer (its entry in the buffer table; -1: none, the
    // channel is silence) and that buffer's sample type code.
    int64_t entry = -1;
    int32_t sampleType = -1;
};

struct TakeSpec {
    std::string path;
    std::string sources; // as RECORD gave them, for the file's description
    std::vector<ChannelSource> channels;
    SampleFormat format = SampleFormat::Pcm24;
    int64_t sampleRate = 48000;
    int64_t blockFrames = 64; // the buffer size
    int64_t startFrame = 0;   // the stream frame to begin at; 0 or less: the next buffer
};

// One recording.
class Take {
  public:
    Take(const TakeSpec& spec, int64_t ringBlocks, uint64_t rf64Past);

    const TakeSpec& spec() const { return spec_; }
    int64_t channels() const { return static_cast<int64_t>(spec_.channels.size()); }
    // Callback: where the cycle points at each channel's driver buffer.
    const void** sourceArrays() noexcept { return sources_.data(); }
    int64_t first() const noexcept { return first_.load(std::memory_order_acquire); }
    int64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  private:
    friend class Recorder;
    friend struct RecorderTestView;

    TakeSpec spec_;
    TakeRing ring_;
    WaveFileWriter file_; // the command thread's until the writer has it
    std::vector<const void*> sources_;
    // The writer's: one channel's samples of a block, a block's words
    // interleaved, and the bytes on their way to the file.
    std::vector<double> decoded_;
    std::vector<int32_t> words_;
    std::vector<uint8_t> out_;

    // Callback → others.
    std::atomic<int64_t> first_{-1}; // the file's first frame, once the cycle took the take
    std::atomic<int64_t> end_{-1};   // the frame after the last one the cycle handled
    std::atomic<int64_t> dropped_{0};
    // Writer → callback and command: a write failed, RECORD_FAILED is out.
    std::atomic<bool> failed_{false};
    // Command → writer: the cycle has let go; write up to finalEnd_ and close.
    std::atomic<bool> finishAsked_{false};
    int64_t finalEnd_ = 0;
    bool written_ = false; // under the recorder's lock: the writer is done with it
    bool withWriter_ = false;
};

struct RecorderOptions {
    // The ring holds this much of the stream (at least 2 s).
    double ringSeconds = 4.0;
    // The RIFF size past which a file becomes RF64.
    uint64_t rf64Past = WaveFileWriter::kRiffLimit;
    // A test hook standing for a disk that stops answering: the writer
    // writes nothing from `stallAfterMillis` after it got a take, for
    // `stallForMillis`. Unset here, it is taken from the environment:
    // ENGINE_TEST_WRITER_STALL=<after>,<for> (milliseconds).
    int64_t stallAfterMillis = -1;
    int64_t stallForMillis = 0;
};

class Recorder {
  public:
    explicit Recorder(RecorderOptions options = {});
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();

    // --- command thread -----------------------------------------------------------
    // Signalled by the writer when a take failed: the command thread then
    // calls reclaim().
    void setFailureWake(platform::WakeChannel* wake) { failureWake_ = wake; }
    // A take is live, or one that ended is still being written.
    bool busy();
    // Creates the take's file and ring; on failure nothing stays and the
    // error is "impossible d'écrire <path>: <reason>".
    Status prepare(const TakeSpec& spec);
    // Hands the prepared take to the buffer cycle and waits until a cycle
    // took it: its first frame. -1 when none came within the wait: the take
    // and its file are gone.
    int64_t arm(int64_t waitNanos);
    // Ends the live take: the cycle lets go of it, the writer writes what is
    // left and the RECORD_DONE line (RECORD_FAILED if a write fails), and
    // this waits for that (at most `waitNanos`; a take not done by then is
    // finished by the writer later). Nothing without a take.
    struct Ended {
        bool any = false;
        std::string path;
        int64_t first = 0;
        int64_t channels = 0;
    };
    Ended end(int64_t waitNanos = 10'000'000'000);
    // A take whose write failed: the cycle lets go of it and it is freed.
    void reclaim();
    // For the state line: a take is recording (not failed, not ending); the
    // frames dropped by the live take, else by the last one; whether any
    // take was ever armed.
    bool recording() const;
    int64_t dropped() const;
    bool everRecorded() const { return everRecorded_.load(std::memory_order_relaxed); }

    // --- callback thread ----------------------------------------------------------
    // The live take for one cycle: the command thread never frees a take
    // while a Use holds it.
    class Use {
      public:
        explicit Use(Recorder& r) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Take* take() const noexcept { return take_; }

      private:
        Recorder& r_;
        Take* take_ = nullptr;
        bool entered_ = false;
    };
    // Copies one buffer of the take's channels into its ring as they are:
    // sources[c] is channel c's driver buffer (`frames` samples of its
    // sample type from stream frame `firstFrame`), null for silence.
    static void capture(Take& take, int64_t firstFrame, int64_t frames,
                        const void* const* sources) noexcept;

  private:
    friend struct RecorderTestView;

    void retract(); // the cycle lets go of the live take
    void handToWriter(Take& take);
    bool waitWritten(Take& take, int64_t waitNanos);
    void collect(); // frees an ended take the writer is done with
    void serve();   // the writer thread
    void write(Take& take);

    RecorderOptions options_;
    std::unique_ptr<Take> take_; // command thread: the take made, live or ending
    bool ending_ = false;        // take_ was ended and waits for the writer
    platform::WakeChannel* failureWake_ = nullptr;

    std::atomic<Take*> live_{nullptr}; // the cycle's
    std::atomic<int> users_{0};
    std::atomic<bool> everRecorded_{false};
    std::atomic<int64_t> lastDropped_{0};

    // Command thread ↔ writer thread.
    std::mutex control_;
    std::condition_variable changed_;
    Take* job_ = nullptr;
    bool closing_ = false;
    std::thread writer_;
    platform::WakeChannel wake_; // the writer's: a take to finish, or a tick
    // Test hook: the writer holds off writing while set.
    std::atomic<bool> paused_{false};
    std::atomic<bool> pauseSeen_{false};
};

} // namespace vh
