#include "platform/platform.hpp"

namespace vh::platform {

// What both systems share; send() and the wait on the word are their own.
bool WakeChannel::tryTake() {
    return pending_.exchange(0, std::memory_order_acq_rel) != 0;
}

bool WakeChannel::waitUntil(int64_t deadlineNanos) {
    for (;;) {
        if (tryTake()) return true;
        const int64_t left = deadlineNanos - monotonicNanos();
        if (left <= 0) return false;
        waitFor(left); // returns early on a signal, a spurious wake or at once when pending
    }
}

} // namespace vh::platform
