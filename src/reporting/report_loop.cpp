// The report thread: turns the callback thread's result slots and finished
// voices into event lines.
#include <string>
#include <vector>

#include "engine/host.hpp"
#include "protocol/fields.hpp"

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

void host::writeLine(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    std::lock_guard<std::mutex> lock(writerMu);
    platform::writeStdout(whole);
}

void host::reportLoop() {
    int64_t nextTick = platform::monotonicNanos() + kTickNanos;
    int64_t lastLevels = platform::monotonicNanos() - 1'000'000'000;
    std::vector<std::string> finished;
    std::string payload;
    for (;;) {
        if (!running.load(std::memory_order_acquire)) return;

        if (!wake.waitUntil(nextTick)) {
            // A tick: schedule the next one; after a long pass at most one
            // tick stays pending.
            int64_t now = platform::monotonicNanos();
            nextTick += kTickNanos;
            if (nextTick < now) nextTick = now;
        }

        const int64_t monoNow = platform::monotonicNanos();
        const std::string eventTime = std::to_string(platform::wallClockMillis());

        payload.clear();
        for (int i = 0; i < kTriggerSlots; ++i) {
            int32_t code = edges[i].exchange(0, std::memory_order_acq_rel);
            if (code == 0) continue;
            const int32_t edgeLevel = edgeLevels[i].exchange(0, std::memory_order_acq_rel);
            appendItem(payload, i + 1, code, edgeLevel != 0 ? edgeLevel - 1 : levels[i].load());
        }
        if (!payload.empty()) writeLine("EV\tEDGES\t" + eventTime + "\t" + payload);

        if (monoNow - lastLevels >= kLevelsEveryNanos) {
            payload.clear();
            for (int i = 0; i < kTriggerSlots; ++i)
                appendItem(payload, i + 1, levels[i].load(), ons[i].load());
            writeLine("EV\tLEVELS\t" + eventTime + "\t" + payload);
            lastLevels = monoNow;
        }

        finished.clear();
        {
            std::lock_guard<std::mutex> lock(doneMu);
            // Move the ids out but leave the list's reserved room in place,
            // so the callback thread's appends never allocate.
            for (std::string& id : done) finished.push_back(std::move(id));
            done.clear();
        }
        for (const std::string& id : finished)
            writeLine("EV\tTAVRI_DONE\t" + eventTime + "\t" + percentEncode(id));
    }
}

} // namespace vh
