/*
 * Converts a bleed profile to one line of text and back, and answers small queries on its paths.
 * The text is a list of items split at semicolons: version, rate and input count, then one item
 * per position in order, then the paths. Writing does no checking; reading checks syntax, ranges
 * and duplicates, and returns a failure with a reason at the first item that doesn't fit.
 * Positions count from 1 in the text and from 0 in memory, so both directions shift by one.
 */
#include "bleed/bleed_profile.hpp"

#include <charconv>
#include <cmath>

namespace vh {

namespace {

// Writes the shortest digits that read back to the same double, whatever the locale, so a profile
// survives a round trip exactly. Such a number takes at most 24 characters, which fits the buffer.
void putNumber(std::string& out, double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Reads the whole of `s` as a finite number inside [lo, hi].
bool readNumber(std::string_view s, double lo, double hi, double& v) {
    if (s.empty() || s.front() == '+') return false;
    // Stopping before the end, as in "1.5x", is refused. from_chars also accepts "inf" and "nan",
    // hence the test for finite. v may already be overwritten when the range check fails.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size() && std::isfinite(v) && v >= lo &&
           v <= hi;
}

// Like readNumber, the whole of s must be used. A number too large for 64 bits is reported through
// ec and refused.
bool readInt(std::string_view s, int64_t lo, int64_t hi, int64_t& v) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size() && v >= lo && v <= hi;
}

// Splits at `sep`; at most `max` parts (false past that).
bool split(std::string_view s, char sep, std::vector<std::string_view>& parts, size_t max) {
    parts.clear();
    for (;;) {
        // Checked before a part is added, so exactly `max` parts pass: with max 2, "a,b" is fine
        // and "a,b,c" fails. An empty s still yields one empty part, so callers may read parts[0].
        // The parts are views into the caller's text and must not outlive it.
        if (parts.size() == max) return false;
        const size_t k = s.find(sep);
        parts.push_back(s.substr(0, k));
        if (k == std::string_view::npos) return true;
        s.remove_prefix(k + 1);
    }
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

} // namespace

// A linear search; null when the pair has no path. The pointer goes into Paths, so it is invalid
// once that vector reallocates.
const bleedPath* bleedProfile::path(int source, int destination) const {
    for (const bleedPath& p : Paths)
        if (p.Source == source && p.Destination == destination) return &p;
    return nullptr;
}

// The path's delay in frames, with a fraction: the lag plus the position of the largest tap,
// refined by a parabola through its magnitude and its two neighbours'. For lag 40 and taps 0.1,
// 0.5, 0.3 the peak is tap 1, the fraction is 0.5 * (0.1 - 0.3) / -0.6 = 0.17, and the delay
// 41.17.
double pathDelay(const bleedPath& p) {
    size_t top = 0;
    for (size_t k = 1; k < p.Taps.size(); ++k)
        if (std::fabs(p.Taps[k]) > std::fabs(p.Taps[top])) top = k;
    double frac = 0;
    // A peak on the first or last tap lacks a neighbour and stays whole; an empty tap list gives
    // just the lag.
    if (top > 0 && top + 1 < p.Taps.size()) {
        const double a = std::fabs(p.Taps[top - 1]), b = std::fabs(p.Taps[top]),
                     c = std::fabs(p.Taps[top + 1]);
        const double den = a - 2 * b + c;
        // Zero means three equal magnitudes, which have no vertex to find.
        if (den < 0) frac = 0.5 * (a - c) / den;
    }
    return p.Lag + static_cast<double>(top) + frac;
}

std::string formatBleedProfile(const bleedProfile& p) {
    std::string out =
        "vkp1;rate=" + std::to_string(p.Rate) + ";inputs=" + std::to_string(p.Positions.size());
    for (size_t k = 0; k < p.Positions.size(); ++k) {
        const bleedPosition& q = p.Positions[k];
        out += ";pos=" + std::to_string(k + 1) + ":";
        putNumber(out, q.FloorDb);
        out += ',';
        putNumber(out, q.Threshold);
        out += ',';
        putNumber(out, q.TopDb);
        out += q.Learned ? ",1" : ",0";
    }
    // Source 0 to destination 2 at lag 41 is written as path=1>3:41, followed by gain, remain and
    // taps. Taps are joined by slashes because the comma already separates the fields.
    for (const bleedPath& b : p.Paths) {
        out += ";path=" + std::to_string(b.Source + 1) + ">" + std::to_string(b.Destination + 1) +
               ":" + std::to_string(b.Lag) + ",";
        putNumber(out, b.GainDb);
        out += ',';
        putNumber(out, b.RemainDb);
        out += ',';
        for (size_t k = 0; k < b.Taps.size(); ++k) {
            if (k) out += '/';
            putNumber(out, b.Taps[k]);
        }
    }
    return out;
}

Result<bleedProfile> parseBleedProfile(std::string_view text) {
    using R = Result<bleedProfile>;
    auto bad = [](const std::string& why) { return R::failure("bleed profile: " + why); };
    if (text.size() > bleedProfile::kMaxText) return bad("longer than 65536 characters");
    std::vector<std::string_view> items;
    // version, rate, inputs, the positions, every ordered pair
    constexpr size_t kMaxItems = 3 + bleedProfile::kMaxInputs * bleedProfile::kMaxInputs;
    if (!split(text, ';', items, kMaxItems)) return bad("too many items");
    if (items[0] != "vkp1") return bad("not a version 1 bleed profile");
    if (items.size() < 3) return bad("no rate or inputs");
    bleedProfile p;
    int64_t v = 0;
    if (!startsWith(items[1], "rate=") || !readInt(items[1].substr(5), 8000, 384000, v))
        return bad("rate must be rate=8000..384000");
    p.Rate = v;
    if (!startsWith(items[2], "inputs=") ||
        !readInt(items[2].substr(7), 1, bleedProfile::kMaxInputs, v))
        return bad("inputs must be inputs=1..8");
    const int n = static_cast<int>(v);
    if (items.size() < static_cast<size_t>(3 + n)) return bad("a position is missing");
    std::vector<std::string_view> f;
    for (int k = 0; k < n; ++k) {
        const std::string_view item = items[static_cast<size_t>(3 + k)];
        // The number is part of the expected prefix, so positions must come complete and in
        // ascending order.
        const std::string head = "pos=" + std::to_string(k + 1) + ":";
        if (!startsWith(item, head)) return bad("expected " + head);
        bleedPosition q;
        // The field count is tested before f is indexed; the order of these conditions matters.
        if (!split(item.substr(head.size()), ',', f, 4) || f.size() != 4 ||
            !readNumber(f[0], -200, 0, q.FloorDb) || !readNumber(f[1], 0, 100, q.Threshold) ||
            !readNumber(f[2], -60, 0, q.TopDb) || !(f[3] == "0" || f[3] == "1"))
            return bad("position " + std::to_string(k + 1) +
                       " must be floor dB (-200..0),threshold (0..100),top dB (-60..0),0|1");
        q.Learned = f[3] == "1";
        p.Positions.push_back(q);
    }
    // One flag per ordered pair, source by row: with three inputs, 2>3 is index 1 * 3 + 2 = 5.
    std::vector<bool> seen(static_cast<size_t>(n * n), false);
    std::vector<std::string_view> taps;
    for (size_t k = static_cast<size_t>(3 + n); k < items.size(); ++k) {
        const std::string_view item = items[k];
        const std::string where = "item " + std::to_string(k + 1);
        if (!startsWith(item, "path=")) return bad(where + " is not a path");
        const std::string_view body = item.substr(5);
        const size_t gt = body.find('>'), colon = body.find(':');
        // Both separators must be there and in this order, or the substring lengths below would
        // wrap around.
        if (gt == std::string_view::npos || colon == std::string_view::npos || colon < gt)
            return bad(where + " must be path=S>D:lag,gain,remain,taps");
        int64_t s = 0, d = 0, lag = 0;
        if (!readInt(body.substr(0, gt), 1, n, s) ||
            !readInt(body.substr(gt + 1, colon - gt - 1), 1, n, d) || s == d)
            return bad(where + ": source and destination must be two positions in 1.." +
                       std::to_string(n));
        if (seen[static_cast<size_t>((s - 1) * n + (d - 1))])
            return bad(where + ": a second path for one pair");
        seen[static_cast<size_t>((s - 1) * n + (d - 1))] = true;
        bleedPath b;
        b.Source = static_cast<int>(s - 1);
        b.Destination = static_cast<int>(d - 1);
        if (!split(body.substr(colon + 1), ',', f, 4) || f.size() != 4 ||
            !readInt(f[0], 1, bleedProfile::kMaxLag, lag) ||
            !readNumber(f[1], -200, 20, b.GainDb) || !readNumber(f[2], -200, 0, b.RemainDb))
            return bad(where +
                       " must be lag (1..1024),gain dB (-200..20),remain dB (-200..0),taps");
        b.Lag = static_cast<int>(lag);
        // An empty tap list still splits into one empty part, which readNumber refuses, so a
        // parsed path has at least one tap.
        if (!split(f[3], '/', taps, bleedProfile::kMaxTaps))
            return bad(where + ": more than 32 taps");
        for (std::string_view t : taps) {
            double x = 0;
            if (!readNumber(t, -4, 4, x)) return bad(where + ": a tap must be a number in -4..4");
            b.Taps.push_back(x);
        }
        p.Paths.push_back(std::move(b));
    }
    return p;
}

} // namespace vh
