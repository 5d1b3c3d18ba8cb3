#include "triggers/crosstalk.hpp"

namespace vh {

void noteRise(crosstalkState& x, const drumDetector& d, int64_t clock,
              uint64_t fedBefore) noexcept {
    if (d.riseCount() != x.risesSeen) {
        x.risesSeen = d.riseCount();
        x.latest = (x.latest + 1) % crosstalkState::kRises;
        // The rise may have begun in the buffer before: the difference is
        // then negative, which the unsigned subtraction keeps.
        x.rises[x.latest].at = clock + static_cast<int64_t>(d.riseSample() - fedBefore);
    } else if (x.rises[x.latest].at == crosstalkState::Rise{}.at) {
        return; // no rise yet
    }
    x.rises[x.latest].peak = d.risePeak();
    x.rises[x.latest].scanning = d.scanning();
}

CrosstalkVerdict judgeCrosstalk(const crosstalkState& own, int64_t at, double peak,
                                const crosstalkState* const* others, size_t count) noexcept {
    const int64_t from = at - own.before, to = at + own.after;
    const double louder = peak * own.ratio;
    bool wait = false;
    for (size_t j = 0; j < count; ++j) {
        for (const crosstalkState::Rise& r : others[j]->rises) {
            if (r.at < from || r.at > to) continue;
            if (r.peak > 0 && r.peak >= louder) return CrosstalkVerdict::Drop;
            // Still scanning: it may yet grow loud enough.
            wait = wait || r.scanning;
        }
    }
    return wait ? CrosstalkVerdict::Wait : CrosstalkVerdict::Keep;
}

} // namespace vh
