#include "protocol/fields.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>

namespace vh {

std::vector<std::string_view> splitFields(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        const size_t end = text.find(sep, from);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, end - from));
        from = end + 1;
    }
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return hexValue(c) >= 0;
}

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the UTF-8 encoded Unicode white space that starts text, or 0.
size_t leadingUnicodeSpace(std::string_view t) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
    if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (t.size() < 3) return 0;
    const unsigned c0 = b(0), c1 = b(1), c2 = b(2);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3; // U+1680
    if (c0 == 0xE2 && c1 == 0x80) {
        if (c2 >= 0x80 && c2 <= 0x8A) return 3;               // U+2000..U+200A
        if (c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3; // U+2028, U+2029, U+202F
    }
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3; // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3; // U+3000
    return 0;
}

// Same, for white space that ends text. UTF-8 sequences are self-delimiting,
// so matching the last two or three bytes is enough.
size_t trailingUnicodeSpace(std::string_view t) {
    if (t.size() >= 2 && leadingUnicodeSpace(t.substr(t.size() - 2)) == 2) return 2;
    if (t.size() >= 3 && leadingUnicodeSpace(t.substr(t.size() - 3)) == 3) return 3;
    return 0;
}

// Exponents beyond this are all alike for telling a huge number from a tiny
// one; clamping keeps the arithmetic far from overflow.
constexpr int64_t kExponentCap = int64_t{1} << 40;

int64_t clampExponent(int64_t e) {
    if (e > kExponentCap) return kExponentCap;
    if (e < -kExponentCap) return -kExponentCap;
    return e;
}

// A number that passed the grammar, with its underscores removed and its
// sign and "0x" prefix taken off, ready for from_chars.
struct ScannedNumber {
    std::string digits;
    bool hex = false;
    // Rough power of the radix (10, or 2 for hex) of the leading non-zero
    // digit: positive for numbers above 1. Only its sign is used, to tell an
    // overflow from an underflow to zero.
    int64_t magnitude = 0;
};

// Reads a run of digits (hex or decimal) where single underscores may stand
// between two digits; an underscore is also allowed before the first digit
// when allowLeadingUnderscore is set (right after the "0x" prefix). Appends
// the digits to out and returns the count, or -1 on a misplaced underscore.
int64_t scanDigits(std::string_view t, size_t& i, bool hex, bool allowLeadingUnderscore,
                   std::string& out) {
    auto digit = [&](size_t k) { return k < t.size() && (hex ? isHexDigit(t[k]) : isDigit(t[k])); };
    int64_t count = 0;
    while (i < t.size()) {
        if (t[i] == '_') {
            const bool after = count > 0 || allowLeadingUnderscore;
            if (!after || !digit(i + 1)) return -1;
            ++i;
            continue;
        }
        if (!digit(i)) break;
        out.push_back(t[i]);
        ++count;
        ++i;
    }
    return count;
}

// Checks the whole text against the number grammar (decimal, or "0x" hex with
// its required binary exponent), without sign.
bool scanNumber(std::string_view t, ScannedNumber& n) {
    size_t i = 0;
    n.hex = t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    if (n.hex) i = 2;

    std::string& out = n.digits;
    out.reserve(t.size());
    const size_t intStart = out.size();
    const int64_t intCount = scanDigits(t, i, n.hex, n.hex, out);
    if (intCount < 0) return false;
    int64_t fracCount = 0;
    size_t fracStart = out.size();
    if (i < t.size() && t[i] == '.') {
        out.push_back('.');
        ++i;
        fracStart = out.size();
        // "0x_.8p0": the underscore after the prefix needs a digit after it,
        // which scanDigits already demands; no underscore may follow the point.
        fracCount = scanDigits(t, i, n.hex, false, out);
        if (fracCount < 0) return false;
    }
    if (intCount + fracCount == 0) return false;

    // Where the leading non-zero digit sits, in digit positions.
    int64_t position = 0;
    size_t firstNonZero = intStart;
    while (firstNonZero < intStart + static_cast<size_t>(intCount) && out[firstNonZero] == '0')
        ++firstNonZero;
    const int64_t significantInt =
        intCount - static_cast<int64_t>(firstNonZero - intStart); // digits before the point
    if (significantInt > 0) {
        position = significantInt;
    } else {
        int64_t zeros = 0;
        while (zeros < fracCount && out[fracStart + static_cast<size_t>(zeros)] == '0') ++zeros;
        position = -zeros;
    }

    int64_t exponent = 0;
    const char marker = n.hex ? 'p' : 'e';
    if (i < t.size() && (t[i] == marker || t[i] == marker - 'a' + 'A')) {
        out.push_back(marker);
        ++i;
        bool negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            negative = t[i] == '-';
            out.push_back(t[i]);
            ++i;
        }
        const size_t expStart = out.size();
        const int64_t expCount = scanDigits(t, i, false, false, out);
        if (expCount <= 0) return false;
        for (size_t k = expStart; k < out.size(); ++k)
            exponent = clampExponent(exponent * 10 + (out[k] - '0'));
        if (negative) exponent = -exponent;
    } else if (n.hex) {
        return false; // a hex number needs its binary exponent
    }
    if (i != t.size()) return false;

    position = clampExponent(position);
    n.magnitude = n.hex ? clampExponent(position * 4) + exponent : position + exponent;
    return true;
}

} // namespace

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    return isAsciiSpace(static_cast<unsigned char>(text[0])) ? 1 : leadingUnicodeSpace(text);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string unuri(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size()) return std::string(text);
        if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::string(text);
        i += 2;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' ||
                           c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string_view trimSpace(std::string_view text) {
    for (;;) {
        if (!text.empty() && isAsciiSpace(static_cast<unsigned char>(text.front()))) {
            text.remove_prefix(1);
        } else if (size_t n = leadingUnicodeSpace(text)) {
            text.remove_prefix(n);
        } else {
            break;
        }
    }
    for (;;) {
        if (!text.empty() && isAsciiSpace(static_cast<unsigned char>(text.back()))) {
            text.remove_suffix(1);
        } else if (size_t n = trailingUnicodeSpace(text)) {
            text.remove_suffix(n);
        } else {
            break;
        }
    }
    return text;
}

int64_t parseInt(std::string_view text, int64_t fallback) {
    std::string_view t = trimSpace(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return fallback;
    // The magnitude is gathered unsigned so that -2^63 fits.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    for (char c : t) {
        if (!isDigit(c)) return fallback;
        const auto d = static_cast<uint64_t>(c - '0');
        if (value > (limit - d) / 10) return fallback;
        value = value * 10 + d;
    }
    if (!negative) return static_cast<int64_t>(value);
    // Two's complement negation done in unsigned arithmetic, then the exact
    // conversion back (value <= 2^63).
    return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(value);
}

double parseFloat(std::string_view text, double fallback) {
    std::string_view t = trimSpace(text);
    if (equalsIgnoreCase(t, "nan")) return std::numeric_limits<double>::quiet_NaN();

    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (equalsIgnoreCase(t, "inf") || equalsIgnoreCase(t, "infinity")) {
        const double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }

    ScannedNumber n;
    if (!scanNumber(t, n)) return fallback;

    // The prefix is gone, so hex digits go through the hex form of from_chars.
    const std::string_view digits = n.digits;
    double value = 0.0;
    const auto fmt = n.hex ? std::chars_format::hex : std::chars_format::general;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, fmt);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports both ends of the range this way: a huge number is
        // rejected, a tiny one becomes zero.
        if (n.magnitude > 0) return fallback;
        value = 0.0;
    } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return fallback;
    }
    if (std::isinf(value)) return fallback;
    return negative ? -value : value;
}

} // namespace vh
