#pragma once
// The stream's own clock: every frame of a run has a number. Frame 0 is the
// first frame of the first buffer after START; each buffer advances the
// count by its size. Where the driver hands a sample position with its
// callback, the count follows the driver's, so a buffer the driver dropped
// leaves a gap (counted as skipped) instead of shifting every later frame.
//
// The callback alone moves the clock (begin); any thread reads the latest
// buffer's frame and the wall-clock time its callback began, consistently,
// through a sequence word: the callback never waits for a reader.
#include <atomic>
#include <cstdint>

namespace vh {

class Timeline {
  public:
    struct Reading {
        int64_t frame = 0;     // first frame of the latest buffer
        int64_t micros = 0;    // wall clock when its callback began, us since 1970
        bool buffered = false; // a buffer has been seen since reset
    };

    // Only while no cycle runs (START): frame 0 comes next; `micros` stands
    // for the time until the first buffer is seen.
    void reset(int64_t micros) noexcept {
        started_ = false;
        next_ = 0;
        offset_ = 0;
        skipped_.store(0, std::memory_order_relaxed);
        publish(0, micros, false);
    }

    // Callback: a buffer of `frames` begins at wall time `micros`; the
    // driver's sample position when it gave one. Returns its first frame.
    int64_t begin(int64_t frames, bool hasPosition, int64_t position, int64_t micros) noexcept {
        int64_t frame = next_;
        if (!started_) {
            started_ = true;
            frame = 0;
        } else if (hasPosition && hadPosition_) {
            // Counted in wrapping arithmetic: a driver's position is any
            // 64-bit pattern.
            const int64_t driverFrame = static_cast<int64_t>(static_cast<uint64_t>(position) -
                                                             static_cast<uint64_t>(offset_));
            if (driverFrame > next_) {
                skipped_.fetch_add(driverFrame - next_, std::memory_order_relaxed);
                frame = driverFrame;
            }
            // A count that went back (the driver restarted it) is followed
            // from here on, from our own frame.
        }
        if (hasPosition)
            offset_ = static_cast<int64_t>(static_cast<uint64_t>(position) -
                                           static_cast<uint64_t>(frame));
        hadPosition_ = hasPosition;
        if (__builtin_add_overflow(frame, frames, &next_)) next_ = INT64_MAX;
        publish(frame, micros, true);
        return frame;
    }

    Reading read() const noexcept {
        // Sequentially consistent throughout (a handful of words a buffer):
        // an even, unchanged sequence around the reads means no write was
        // in between.
        for (;;) {
            const uint64_t before = seq_.load();
            if (before & 1) continue;
            Reading r;
            r.frame = frame_.load();
            r.micros = micros_.load();
            r.buffered = buffered_.load();
            if (seq_.load() == before) return r;
        }
    }
    int64_t skipped() const noexcept { return skipped_.load(std::memory_order_relaxed); }

  private:
    void publish(int64_t frame, int64_t micros, bool buffered) noexcept {
        const uint64_t s = seq_.load();
        seq_.store(s + 1);
        frame_.store(frame);
        micros_.store(micros);
        buffered_.store(buffered);
        seq_.store(s + 2);
    }

    // Callback's own.
    bool started_ = false;
    bool hadPosition_ = false;
    int64_t next_ = 0;   // the frame the next buffer starts at, by count
    int64_t offset_ = 0; // driver position minus our frame

    std::atomic<uint64_t> seq_{0};
    std::atomic<int64_t> frame_{0};
    std::atomic<int64_t> micros_{0};
    std::atomic<bool> buffered_{false};
    std::atomic<int64_t> skipped_{0};
};

} // namespace vh
