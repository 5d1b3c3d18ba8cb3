#pragma once
// The reporter: the report thread, the wake channel the callback signals it
// through, and the event lines it writes from the trigger bank's results and
// the mixer's finished ids. It only reads what the callback publishes; it
// never makes the callback wait.
#include <atomic>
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
    ~Reporter() { join(); }

    // Starts the report thread; it runs until it sees `running` cleared.
    void launch(const std::atomic<bool>& running);
    // Waits for the thread to end (after `running` was cleared and the
    // channel signalled). At most one report thread ever exists.
    void join();

    // The report thread's body: a pass on every signal and every 8 ms.
    void loop(const std::atomic<bool>& running);

    // Report threads started and not yet ended: 0 or 1.
    int threads() const { return threads_.load(std::memory_order_acquire); }

    platform::WakeChannel wake;
    // TIMELINE: edges and finished voices carry their stream frame.
    std::atomic<bool> timeline{false};

  private:
    TriggerBank& bank_;
    Mixer& mixer_;
    std::thread thread_;
    std::atomic<int> threads_{0};
};

} // namespace vh
