#pragma once
// The reporter: the report thread, the wake channel the callback signals it
// through, and the event lines it writes from the trigger bank's results and
// the mixer's finished ids. It only reads what the callback publishes; it
// never makes the callback wait.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "playback/mixer.hpp"
#include "triggers/trigger_bank.hpp"

namespace vh {

class Reporter {
  public:
    Reporter(TriggerBank& bank, Mixer& mixer) : bank_(bank), mixer_(mixer) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter();

    // Starts a run of the report thread (a run under way ends first): a
    // pass on every signal and every 8 ms until finish(). The thread is
    // made at the first run and kept for the next ones: a thread that ends
    // at every STOP and driver reset would make thread exits routine, and
    // under Wine a driver's own threads can leave the process's per-thread
    // bookkeeping damaged so that a later thread exit faults (seen with
    // WineASIO on JACK).
    void launch();
    // Ends the run and waits for its end: the report thread finishes the
    // pass it is in (a write to a full pipe waits for the reader), then
    // makes a last pass that writes every edge and finished voice still
    // waiting. Call it once nothing more comes into the rings (no cycle
    // runs): the run's events are then all written when it returns, and
    // none is left for the next run. Without a run, what the rings hold
    // (cycles of a start that failed before its run began) is dropped.
    void finish();

    // Runs started and not yet ended: 0 or 1.
    int threads() const { return threads_.load(std::memory_order_acquire); }
    // The kept thread (none before the first run); command thread only.
    std::thread::id threadId() const { return thread_.get_id(); }

    platform::WakeChannel wake;
    // TIMELINE: edges and finished voices carry their stream frame.
    std::atomic<bool> timeline{false};

  private:
    void serve(); // the kept thread: one run after another until the end
    // One run: passes until the last one.
    void loop();
    // Writes what waits: every edge that was in the rings when the pass
    // began, LEVELS when due, the finished voices. The last pass writes no
    // LEVELS: the stream has stopped.
    void pass(bool last, int64_t& lastLevels, std::string& payload);
    // Asks the run under way for its last pass and waits for its end.
    void endRun(std::unique_lock<std::mutex>& lock);
    // Empties the rings without writing; only while no run is under way.
    void drop();

    TriggerBank& bank_;
    Mixer& mixer_;
    std::thread thread_;
    std::atomic<int> threads_{0};
    // Set by finish(): the run's next pass is its last.
    std::atomic<bool> lastPass_{false};
    // Between the command thread and the kept thread only.
    std::mutex control_;
    std::condition_variable changed_;
    bool inRun_ = false; // a run asked for or under way
    bool closing_ = false;
};

} // namespace vh
