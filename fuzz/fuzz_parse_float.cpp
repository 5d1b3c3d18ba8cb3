// parseFloat against an independent reading of the float field: a grammar
// check written here from the field rules, and the C library's correctly
// rounded strtod for the value. Every input is checked both ways: text the
// grammar rejects must give the default, text it accepts must give strtod's
// double bit for bit (an overflow gives the default, NaN and the infinities
// come from their words).
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "protocol/fields.hpp"

namespace {

// A quiet NaN with a payload no parse produces: seeing these exact bits back
// means the default was returned.
constexpr uint64_t kSentinelBits = 0x7FF8DEADBEEF1234ull;

uint64_t bitsOf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

double sentinel() {
    double d;
    std::memcpy(&d, &kSentinelBits, sizeof d);
    return d;
}

// Unicode White_Space, the set the field readers trim.
bool isSpaceCodePoint(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes exactly the bytes of s as one shortest-form UTF-8 sequence of up
// to three bytes; false for anything else.
bool decodeOne(std::string_view s, uint32_t& cp) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
    if (s.size() == 1 && b(0) < 0x80) {
        cp = b(0);
        return true;
    }
    if (s.size() == 2 && (b(0) & 0xE0) == 0xC0 && cont(1)) {
        cp = (uint32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
        return cp >= 0x80;
    }
    if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        cp = (uint32_t{b(0)} & 0x0F) << 12 | (uint32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
        return cp >= 0x800;
    }
    return false;
}

std::string_view trim(std::string_view t) {
    for (bool again = true; again && !t.empty();) {
        again = false;
        for (size_t len = 1; len <= 3 && len <= t.size(); ++len) {
            uint32_t cp;
            if (decodeOne(t.substr(0, len), cp) && isSpaceCodePoint(cp)) {
                t.remove_prefix(len);
                again = true;
                break;
            }
        }
    }
    for (bool again = true; again && !t.empty();) {
        again = false;
        for (size_t len = 1; len <= 3 && len <= t.size(); ++len) {
            uint32_t cp;
            if (decodeOne(t.substr(t.size() - len), cp) && isSpaceCodePoint(cp)) {
                t.remove_suffix(len);
                again = true;
                break;
            }
        }
    }
    return t;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

bool dec(char c) {
    return c >= '0' && c <= '9';
}
bool hexd(char c) {
    return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Underscore placement, checked on the unsigned number before anything else:
// each one stands between two digits of its part (hex digits before a hex
// number's "p", decimal ones elsewhere), or right after "0x" with a digit
// after it.
bool underscoresPlaced(std::string_view n, bool hex) {
    const size_t p = hex ? n.find_first_of("pP") : std::string_view::npos;
    for (size_t k = 0; k < n.size(); ++k) {
        if (n[k] != '_') continue;
        const bool inMantissa = hex && (p == std::string_view::npos || k < p);
        auto digit = [&](char c) { return inMantissa ? hexd(c) : dec(c); };
        const bool before = (k > 0 && digit(n[k - 1])) || (hex && k == 2);
        const bool after = k + 1 < n.size() && digit(n[k + 1]);
        if (!before || !after) return false;
    }
    return true;
}

// The number grammar without underscores: digits with an optional point and
// at least one digit, then the exponent (required for hex).
bool numberShape(std::string_view n, bool hex) {
    size_t i = hex ? 2 : 0;
    size_t digits = 0;
    auto isDigit = [&](char c) { return hex ? hexd(c) : dec(c); };
    while (i < n.size() && isDigit(n[i])) ++i, ++digits;
    if (i < n.size() && n[i] == '.') {
        ++i;
        while (i < n.size() && isDigit(n[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i == n.size()) return !hex;
    const char marker = hex ? 'p' : 'e';
    if (n[i] != marker && n[i] != marker - 'a' + 'A') return false;
    ++i;
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < n.size() && dec(n[i])) ++i, ++expDigits;
    return expDigits > 0 && i == n.size();
}

enum class Form { Rejected, NaN, Infinity, Number };

struct Expected {
    Form form = Form::Rejected;
    bool negative = false;
    std::string text; // for Number: the sign and the number without underscores
};

Expected classify(std::string_view field) {
    Expected e;
    const std::string_view t = trim(field);
    if (lower(t) == "nan") {
        e.form = Form::NaN;
        return e;
    }
    std::string_view n = t;
    if (!n.empty() && (n[0] == '+' || n[0] == '-')) {
        e.negative = n[0] == '-';
        n.remove_prefix(1);
    }
    const std::string word = lower(n);
    if (word == "inf" || word == "infinity") {
        e.form = Form::Infinity;
        return e;
    }
    const bool hex = n.size() >= 2 && n[0] == '0' && (n[1] == 'x' || n[1] == 'X');
    if (!underscoresPlaced(n, hex)) return e;
    std::string plain;
    for (char c : n)
        if (c != '_') plain.push_back(c);
    if (!numberShape(plain, hex)) return e;
    e.form = Form::Number;
    e.text = (e.negative ? "-" : "") + plain;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view field(reinterpret_cast<const char*>(data), size);
    const double got = vh::parseFloat(field, sentinel());
    const Expected e = classify(field);

    switch (e.form) {
    case Form::Rejected:
        vhfuzz::require(bitsOf(got) == kSentinelBits, "rejected text did not give the default",
                        field);
        break;
    case Form::NaN:
        vhfuzz::require(std::isnan(got) && bitsOf(got) != kSentinelBits, "nan not read as NaN",
                        field);
        break;
    case Form::Infinity:
        vhfuzz::require(std::isinf(got) && std::signbit(got) == e.negative,
                        "infinity not read as the signed infinity", field);
        break;
    case Form::Number: {
        // e.text holds only grammar characters, so no NUL cuts it short.
        char* end = nullptr;
        errno = 0;
        const double want = std::strtod(e.text.c_str(), &end);
        vhfuzz::require(end == e.text.c_str() + e.text.size(),
                        "reference grammar let through text strtod stops in", e.text);
        if (std::isinf(want)) {
            vhfuzz::require(bitsOf(got) == kSentinelBits, "an overflow did not give the default",
                            field);
        } else if (bitsOf(got) != bitsOf(want)) {
            char both[128];
            std::snprintf(both, sizeof both, "got %a, strtod %a", got, want);
            vhfuzz::fail(both, field);
        }
        break;
    }
    }
    return 0;
}
