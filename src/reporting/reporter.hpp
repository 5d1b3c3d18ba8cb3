#pragma once
// The reporter: the report thread, the wake channel the callback signals it
// through, and the event lines it writes from the trigger bank's results and
// the mixer's finished ids. It only reads what the callback publishes; it
// never makes the callback wait.
#include <atomic>
#include <condition_variable>
#include <mutex>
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

    // Starts a run of the report thread; it runs until it sees `running`
    // cleared. The thread is made at the first run and kept for the next
    // ones: a thread that ends at every STOP and driver reset would make
    // thread exits routine, and under Wine a driver's own threads can leave
    // the process's per-thread bookkeeping damaged so that a later thread
    // exit faults (seen with WineASIO on JACK).
    void launch(const std::atomic<bool>& running);
    // Waits for the run to end (after `running` was cleared and the channel
    // signalled): its last pass is written and nothing more until the next
    // launch. At most one report thread ever exists.
    void join();

    // The report thread's body for one run: a pass on every signal and
    // every 8 ms.
    void loop(const std::atomic<bool>& running);

    // Runs started and not yet ended: 0 or 1.
    int threads() const { return threads_.load(std::memory_order_acquire); }
    // The kept thread (none before the first run); command thread only.
    std::thread::id threadId() const { return thread_.get_id(); }

    platform::WakeChannel wake;
    // TIMELINE: edges and finished voices carry their stream frame.
    std::atomic<bool> timeline{false};

  private:
    void serve(); // the kept thread: one run after another until the end

    TriggerBank& bank_;
    Mixer& mixer_;
    std::thread thread_;
    std::atomic<int> threads_{0};
    // Between the command thread and the kept thread only.
    std::mutex control_;
    std::condition_variable changed_;
    const std::atomic<bool>* run_ = nullptr; // the run asked for or under way
    bool ending_ = false;
};

} // namespace vh
