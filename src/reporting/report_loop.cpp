// The report thread: turns the trigger bank's results and the mixer's
// finished voices into event lines.
#include <string>

#include "protocol/fields.hpp"
#include "protocol/line_writer.hpp"
#include "reporting/reporter.hpp"

namespace vh {

namespace {
constexpr int64_t kTickNanos = 8'000'000;
constexpr int64_t kLevelsEveryNanos = 16'000'000;

void appendItem(std::string& out, int a, int64_t b, int64_t c) {
    if (!out.empty()) out.push_back(',');
    out.append(std::to_string(a)).push_back(':');
    out.append(std::to_string(b)).push_back(':');
    out.append(std::to_string(c));
}
} // namespace

Reporter::~Reporter() {
    finish();
    {
        std::lock_guard<std::mutex> lock(control_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Reporter::launch() {
    {
        std::unique_lock<std::mutex> lock(control_);
        if (inRun_) endRun(lock); // a run under way ends first
        threads_.fetch_add(1, std::memory_order_acq_rel);
        lastPass_.store(false, std::memory_order_relaxed);
        inRun_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    }
    changed_.notify_all();
}

void Reporter::finish() {
    if (thread_.get_id() == std::this_thread::get_id()) return;
    std::unique_lock<std::mutex> lock(control_);
    if (inRun_) {
        endRun(lock);
    } else {
        // No run began for these cycles, so no line announced them; no
        // report thread reads the rings now, so this thread may.
        drop();
    }
}

void Reporter::endRun(std::unique_lock<std::mutex>& lock) {
    // Whatever the caller saw published before this (the last cycle's
    // edges and finished voices) is seen by the pass that reads the flag.
    lastPass_.store(true, std::memory_order_release);
    wake.send();
    changed_.wait(lock, [this] { return !inRun_; });
}

void Reporter::drop() {
    for (int i = 0; i < kTriggerSlots; ++i) {
        EdgeReader ring = bank_.results().edges(i);
        while (ring.front() != nullptr) ring.pop();
    }
    auto& finished = mixer_.finished();
    while (const FinishedVoice* f = finished.front()) {
        if (f->Bound != nullptr) f->Bound->release();
        finished.pop();
    }
}

void Reporter::serve() {
    std::unique_lock<std::mutex> lock(control_);
    for (;;) {
        changed_.wait(lock, [this] { return inRun_ || closing_; });
        if (!inRun_) return;
        lock.unlock();
        loop();
        threads_.fetch_sub(1, std::memory_order_acq_rel);
        lock.lock();
        inRun_ = false;
        changed_.notify_all();
    }
}

void Reporter::loop() {
    int64_t nextTick = platform::monotonicNanos() + kTickNanos;
    int64_t lastLevels = platform::monotonicNanos() - 1'000'000'000;
    std::string payload;
    for (;;) {
        if (!lastPass_.load(std::memory_order_acquire) && !wake.waitUntil(nextTick)) {
            // A tick: schedule the next one; after a long pass at most one
            // tick stays pending.
            int64_t now = platform::monotonicNanos();
            nextTick += kTickNanos;
            if (nextTick < now) nextTick = now;
        }
        // Read after the wait: a finish() that woke it makes this pass the
        // last, and it then sees everything the cycles published.
        const bool last = lastPass_.load(std::memory_order_acquire);
        pass(last, lastLevels, payload);
        if (last) return;
    }
}

void Reporter::pass(bool last, int64_t& lastLevels, std::string& payload) {
    const bool frames = timeline.load(std::memory_order_relaxed);
    const int64_t monoNow = platform::monotonicNanos();
    const std::string eventTime = std::to_string(platform::wallClockMillis());

    // Every waiting edge, each position's in the order they happened: one
    // item per position per line, as many lines as the longest queue. Edges
    // that arrive during the pass wait for the next one (during the last
    // pass none arrives).
    size_t waiting[kTriggerSlots];
    size_t lines = 0;
    for (int i = 0; i < kTriggerSlots; ++i) {
        waiting[i] = bank_.results().edges(i).size();
        if (waiting[i] > lines) lines = waiting[i];
    }
    for (size_t line = 0; line < lines; ++line) {
        payload.clear();
        for (int i = 0; i < kTriggerSlots; ++i) {
            if (waiting[i] <= line) continue;
            EdgeReader ring = bank_.results().edges(i);
            const Edge* e = ring.front();
            appendItem(payload, i + 1, e->code, e->level);
            if (frames) payload.append(":").append(std::to_string(e->frame));
            ring.pop();
        }
        writeLine("EV\tEDGES\t" + eventTime + "\t" + payload);
    }

    if (!last && monoNow - lastLevels >= kLevelsEveryNanos) {
        payload.clear();
        for (int i = 0; i < kTriggerSlots; ++i)
            appendItem(payload, i + 1, bank_.results().level(i), bank_.results().on(i));
        writeLine("EV\tLEVELS\t" + eventTime + "\t" + payload);
        lastLevels = monoNow;
    }

    auto& finished = mixer_.finished();
    for (size_t n = finished.size(); n > 0; --n) {
        // Read in place; the entry keeps its text until the callback swaps
        // a new id in, so nothing is freed on the callback thread.
        const FinishedVoice& f = *finished.front();
        const std::string& id = voiceId(f);
        std::string line = "EV\tTAVRI_DONE\t" + eventTime + "\t" + percentEncode(id);
        if (frames) line.append("\t").append(std::to_string(f.Frame));
        writeLine(line);
        if (f.Bound != nullptr) f.Bound->release(); // its binding may go now
        finished.pop();
    }
}

} // namespace vh
