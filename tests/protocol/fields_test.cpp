// Request field readers: percent-encoding, white space, integers, floats.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "protocol/fields.hpp"

namespace {

using vh::parseFloat;
using vh::parseInt;
using vh::percentEncode;
using vh::trimSpace;
using vh::unuri;

// Exposes the representation, so that comparisons tell -0.0 from 0.0, which == treats as equal,
// and allow no rounding tolerance.
uint64_t bitsOf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// --- percent-encoding -------------------------------------------------------

TEST(Unuri, DecodesWellFormedFieldsAndKeepsMalformedOnesWhole) {
    struct Case {
        std::string in, out;
    };
    // The "%00x" case needs an explicit length, since building the string from the bare literal
    // would stop at the zero byte. The "%+1" and "%-1" cases catch a decoder that hands the two
    // characters to a number parser that takes signs.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"%41%62%63", "Abc"},
        {"%e9%E9", "\xE9\xE9"},
        {"%00x", std::string("\0x", 2)},
        {"a+b", "a+b"}, // '+' is not a space here
        {"C%3A%5Cdrums%5Ckick.wav", "C:\\drums\\kick.wav"},
        {"%25", "%"},
        {"%2541", "%41"}, // decoded once only
        // Any malformed '%' leaves the whole field as received.
        {"100%", "100%"},
        {"%4", "%4"},
        {"a%20b%2", "a%20b%2"},
        {"%zz%20", "%zz%20"},
        {"%20%g0", "%20%g0"},
        {"%%41", "%%41"},
        {"%", "%"},
        {"%+1", "%+1"},
        {"%-1", "%-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(unuri(c.in), c.out) << "input: " << c.in;
}

TEST(PercentEncode, KeepsTheUnreservedSetAndEncodesEverythingElseUpperCase) {
    const std::string keep =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~$&+:=@";
    EXPECT_EQ(percentEncode(keep), keep);
    struct Case {
        std::string in, out;
    };
    // Encoding works byte by byte, not by character: the two UTF-8 bytes of an accented letter
    // become two escapes, and bytes that are not valid UTF-8 are encoded the same way.
    const Case cases[] = {
        {"a b", "a%20b"},
        {"/;,?%", "%2F%3B%2C%3F%25"},
        {"\t\r\n", "%09%0D%0A"},
        {std::string("\0", 1), "%00"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\xFF\x80", "%FF%80"},
        {"#!*'()[]{}\"<>\\^`|", "%23%21%2A%27%28%29%5B%5D%7B%7D%22%3C%3E%5C%5E%60%7C"},
    };
    for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in), c.out) << "input: " << c.in;
}

TEST(PercentEncode, EveryByteSurvivesTheRoundTrip) {
    std::mt19937_64 rng(20240611);
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // Besides all 256 byte values, these are texts that already look like escapes. "%41" has to go
    // out as "%2541", or decoding would turn it into "A".
    std::vector<std::string> inputs{all, "", "%", "%41", "100%"};
    for (int n = 0; n < 2000; ++n) {
        std::string s(rng() % 40, '\0');
        for (auto& ch : s) ch = static_cast<char>(rng() & 0xFF);
        inputs.push_back(s);
    }
    for (const auto& s : inputs) {
        const std::string enc = percentEncode(s);
        for (char ch : enc) {
            // The character functions need a value in unsigned char range; a plain char may be
            // negative for bytes from 0x80 up.
            const auto c = static_cast<unsigned char>(ch);
            ASSERT_TRUE(std::isalnum(c) || std::strchr("-_.~$&+:=@%", c)) << int(c);
        }
        ASSERT_EQ(unuri(enc), s);
    }
}

// --- white space --------------------------------------------------------------

TEST(TrimSpace, RemovesAsciiAndUnicodeWhiteSpaceFromBothEndsOnly) {
    // UTF-8 forms of the non-ASCII white space characters. U+2000, U+2005 and U+200A stand for the
    // two ends and the middle of one consecutive run.
    const std::string unicodeSpaces[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
        "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    for (const auto& u : unicodeSpaces) {
        EXPECT_EQ(trimSpace(u + "x" + u), "x");
        // Trimming has to go on through a mix of Unicode and ASCII spaces until it meets text, and
        // leave the space inside "a b" alone.
        EXPECT_EQ(trimSpace(u + u + " \t" + u + "a b" + u + "\r\n" + u), "a b");
        EXPECT_EQ(trimSpace(u), "");
    }
    struct Case {
        std::string in, out;
    };
    // The near misses check that whole encoded characters are matched, not single bytes. U+00A1
    // shares its lead byte with the no-break space U+00A0, and a lone 0xA0 is only that
    // character's second byte, so dropping either would damage the text.
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {" \t x \v\f\r\n", "x"},
        {"a \t b", "a \t b"},
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},                      // U+200B is not white space
        {"\xC2\xA1x", "\xC2\xA1x"}, // U+00A1 is not either
        {"x\xC2", "x\xC2"},         // a cut sequence stays
        {"x\xA0", "x\xA0"},         // so does a lone continuation byte
        {"\xE3\x80x", "\xE3\x80x"},
        {"\x1Cx\x1F", "\x1Cx\x1F"}, // separators outside the set
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << "input: " << c.in;
}

// --- integers -----------------------------------------------------------------

TEST(ParseInt, AcceptsSignedDecimalWithinSixtyFourBits) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        std::string in;
        int64_t out;
    };
    // Leading zeros do not count towards the range limit. The minimum's magnitude is one more than
    // the maximum, so it cannot be read as a positive int64_t and then negated. The split literal
    // before the 7 keeps that digit out of the hex escape, which would otherwise swallow it.
    const Case cases[] = {
        {"0", 0},
        {"+0", 0},
        {"-0", 0},
        {"42", 42},
        {"-17", -17},
        {"+17", 17},
        {"000123", 123},
        {"-000", 0},
        {" \t42\r\n", 42},
        {"\xC2\xA0"
         "7\xE3\x80\x80",
         7},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"-9223372036854775807", kMin + 1},
        {"00000000000000000000009223372036854775807", kMax},
    };
    // No row expects -99, so a wrongly rejected input shows up as a mismatch.
    for (const auto& c : cases) EXPECT_EQ(parseInt(c.in, -99), c.out) << "input: " << c.in;
}

TEST(ParseInt, RejectsEverythingElseWithTheDefault) {
    // The range cases start one past each limit. 18446744073709551616 is 2^64, which would wrap to
    // 0 in unchecked 64-bit arithmetic. The text with a zero byte after its digit catches a reader
    // that stops at a C string's end.
    const std::string bad[] = {
        "",
        " ",
        "+",
        "-",
        "+-1",
        "--1",
        "- 1",
        "1 2",
        "1_000",
        "0x10",
        "1.0",
        "1.",
        "1e3",
        "12a",
        "a12",
        "9223372036854775808",
        "-9223372036854775809",
        "18446744073709551616",
        "99999999999999999999999",
        "-99999999999999999999999",
        "\xD9\xA1",     // ARABIC-INDIC DIGIT ONE
        "\xEF\xBC\x91", // FULLWIDTH DIGIT ONE
        std::string("1\0", 2),
        "\xE2\x80\x8B"
        "1",
    };
    for (const auto& s : bad) {
        // Two different defaults prove a rejection; with one, a text misread as that very number
        // would pass.
        EXPECT_EQ(parseInt(s, -99), -99) << "input: " << s;
        EXPECT_EQ(parseInt(s, 12345), 12345) << "input: " << s;
    }
}

// --- floats: fixed cases ------------------------------------------------------

TEST(ParseFloat, ReadsTheAcceptedForms) {
    const double maxD = std::numeric_limits<double>::max();
    const double minSub = std::numeric_limits<double>::denorm_min();
    struct Case {
        std::string in;
        double out;
    };
    // The smallest subnormal is 2^-1074, about 4.94e-324, so "3e-324" and "0x1.8p-1075" lie above
    // half of it and round up to it. In "0x1.000000000000080000001p0" the far last digit lifts the
    // value just off a tie, so the reader may not drop it. A zero mantissa stays 0 whatever its
    // exponent, even one too long for an integer.
    const Case cases[] = {
        {"1.5", 1.5},
        {"-2", -2.0},
        {"+.5", 0.5},
        {"5.", 5.0},
        {"007.25", 7.25},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"25e-2", 0.25},
        {"1_000.000_5", 1000.0005},
        {"1e1_0", 1e10},
        {"0x1p4", 16.0},
        {"0X1.8P1", 3.0},
        {"-0x.8p1", -1.0},
        {"0x1.p-1", 0.5},
        {"0xA_bp0", 171.0},
        {"0x_1p0", 1.0},
        {"0x1p-1_0", 1.0 / 1024},
        {" \t0.1\n", 0.1},
        {"\xE2\x80\x83"
         "2.5\xC2\x85",
         2.5},
        {"1.7976931348623157e308", maxD},
        {"-1.7976931348623158e308", -maxD},
        {"0x1.fffffffffffffp1023", maxD},
        {"4.9406564584124654e-324", minSub},
        {"3e-324", minSub},
        {"0x1p-1074", minSub},
        {"0x1.8p-1075", minSub},
        {"2.2250738585072011e-308", 2.2250738585072009e-308},
        // Ties go to even: 2^53 + 1 lies halfway between 2^53 and 2^53 + 2.
        {"9007199254740993", 9007199254740992.0},
        {"9007199254740995", 9007199254740996.0},
        {"0x1.00000000000008p0", 1.0},
        {"0x1.00000000000018p0", 1.0000000000000004},
        {"0x1.000000000000080000001p0", 1.0000000000000002},
        {"0e999999999999999999999", 0.0},
        {"INF", HUGE_VAL},
        {"-Infinity", -HUGE_VAL},
        {"+inf", HUGE_VAL},
        {"iNfInItY", HUGE_VAL},
    };
    for (const auto& c : cases) {
        const double got = parseFloat(c.in, -99.0);
        EXPECT_EQ(bitsOf(got), bitsOf(c.out)) << "input: " << c.in << " got " << got;
    }
}

TEST(ParseFloat, TinyNumbersBecomeSignedZeroAndHugeOnesAreRejected) {
    struct Case {
        std::string in;
        bool negativeZero;
    };
    const Case zeros[] = {
        {"1e-400", false},
        {"-1e-400", true},
        {"2e-324", false},
        {"2.4703282292062327e-324", false}, // just below half the smallest subnormal
        {"0x1p-1075", false},               // exactly half: ties to even, to zero
        {"-0x1p-1075", true},
        {"1e-99999999999999999999", false},
        {"0.000000000000000000001e-99999", false},
        {"-0", true},
        {"-0x0p0", true},
    };
    for (const auto& z : zeros) {
        const double got = parseFloat(z.in, -99.0);
        // 0.0 and -0.0 compare equal, so the sign needs its own check.
        EXPECT_EQ(got, 0.0) << "input: " << z.in;
        EXPECT_EQ(std::signbit(got), z.negativeZero) << "input: " << z.in;
    }
    // Overflow depends on digits and exponent together: "0.0000001e316" is 10^309, past the
    // largest double of about 1.8e308. "-0x1.fffffffffffff8p1023" is exactly halfway between the
    // largest double and 2^1024, and the tie goes to 2^1024.
    const std::string huge[] = {
        "1.8e308",
        "-1.8e308",
        "1e309",
        "1.7976931348623159e308", // rounds up to 2^1024
        "0x1p1024",
        "-0x1.fffffffffffff8p1023",
        "1e99999999999999999999",
        "100000000000000000000000000000000000000e300",
        "0x100000000000000000000000000000000p1000",
        "0.0000001e316",
    };
    for (const auto& s : huge) EXPECT_EQ(parseFloat(s, -99.0), -99.0) << "input: " << s;
}

TEST(ParseFloat, LongDigitRunsAreReadExactly) {
    // Fields can be nearly a megabyte long; the exponent makes up for the
    // digits' position.
    const std::string zeros(1000000, '0');
    // The final 1 stands at decimal place 1000001, so the exponent 1000001 brings it back to
    // exactly 1.
    EXPECT_EQ(parseFloat("0." + zeros + "1e1000001", -99.0), 1.0);
    EXPECT_EQ(parseFloat("1" + zeros + "e-1000000", -99.0), 1.0);
    EXPECT_EQ(parseFloat(zeros + "2.5" + zeros, -99.0), 2.5);
    EXPECT_EQ(parseFloat("0x" + zeros + "1." + zeros + "p3", -99.0), 8.0);
    // A hex digit is worth four binary places: the 1 at hex place 1000001 is 2^-4000004.
    EXPECT_EQ(parseFloat("0x0." + zeros + "1p4000004", -99.0), 1.0);
    EXPECT_EQ(parseFloat("1" + zeros, -99.0), -99.0);      // 10^1000000
    EXPECT_EQ(parseFloat("0." + zeros + "1", -99.0), 0.0); // 10^-1000001
    // Just above the halfway point between 1 and its upper neighbour, far out.
    EXPECT_EQ(
        parseFloat("1.00000000000000011102230246251565404236316680908203125" + zeros + "1", -99.0),
        1.0000000000000002);
    // Without the final 1 this is the exact tie 1 + 2^-53, which goes to the even neighbour 1.0.
    // The pair shows that even a digit a million places out decides the rounding.
    EXPECT_EQ(parseFloat("1.00000000000000011102230246251565404236316680908203125" + zeros, -99.0),
              1.0);
}

TEST(ParseFloat, NanIsAcceptedInAnyCase) {
    // NaN is unequal even to itself, so only isnan can check the result.
    for (const char* s : {"nan", "NaN", "NAN", " nan\t"})
        EXPECT_TRUE(std::isnan(parseFloat(s, 1.0)));
}

TEST(ParseFloat, RejectsMalformedTextWithTheDefault) {
    // Several of these are valid for strtod but not here: hex without a binary exponent, "nan(1)"
    // and a signed NaN, although a signed infinity is accepted. In "0x1e5" the e is a hex digit,
    // so no exponent is left.
    const std::string bad[] = {
        "",
        " ",
        "+",
        "-",
        ".",
        "+.",
        "e5",
        "1e",
        "1e+",
        "1E-",
        "1.5.2",
        "1..5",
        // hex needs digits and its binary exponent
        "0x",
        "0x1",
        "0x1.8",
        "0xp1",
        "0x.p1",
        "0x1p",
        "0x1e5",
        "0x1.8e1",
        "0x1p1.5",
        "0xgp0",
        // underscores only between digits or right after 0x
        "_1",
        "1_",
        "1__0",
        "1_.5",
        "1._5",
        "1_e5",
        "1e_5",
        "1e5_",
        "1e+_5",
        "-_1",
        "_1.5",
        "0x1_p0",
        "0x1p_1",
        "0_x1p0",
        "0x__1p0",
        "0x_p0",
        "0x_.8p0",
        "0x1._8p0",
        "0x1.8_p0",
        // other syntaxes
        "+-1",
        "--1",
        "- 1",
        "1 2",
        "1,5",
        "1.5f",
        "1.5d",
        "0b101",
        "0o17",
        "1e3.0",
        "e",
        "infinit",
        "infinityy",
        "in",
        "nan(1)",
        "nanq",
        "+nan",
        "-nan",
        "++inf",
        "inf inity",
        "\xD9\xA1",
        "1\xE2\x80\x8B",
        std::string("1\0", 2),
        "0x1p1\xC2\xA1",
        "1.0e+1_",
    };
    for (const auto& s : bad) {
        EXPECT_EQ(bitsOf(parseFloat(s, -99.0)), bitsOf(-99.0)) << "input: " << s;
        EXPECT_EQ(bitsOf(parseFloat(s, 0.125)), bitsOf(0.125)) << "input: " << s;
    }
}

// --- floats: generated inputs against the C library's correctly rounded reader

// Decimal expansion, exact, of m * 2^e as digits and a decimal exponent (the
// value is 0.d1d2d3... * 10^exp10). Used to write exact halfway points.
std::string exactDecimal(uint64_t m, int e, int& exp10) {
    // Little-endian limbs of base 10^9.
    std::vector<uint64_t> limbs;
    // 1000000007 is stored as {7, 1}. m must not be zero, since the digits start from the top
    // limb; the caller passes an odd number.
    for (uint64_t v = m; v; v /= 1000000000) limbs.push_back(v % 1000000000);
    // Multiplies the whole number in place. Limbs stay below 10^9 and the largest factor used is
    // 5^13, about 1.22 * 10^9, so product and carry fit easily in 64 bits. What is left of the
    // carry becomes new top limbs.
    auto mul = [&](uint64_t f) {
        uint64_t carry = 0;
        for (auto& l : limbs) {
            const uint64_t t = l * f + carry;
            l = t % 1000000000;
            carry = t / 1000000000;
        }
        while (carry) {
            limbs.push_back(carry % 1000000000);
            carry /= 1000000000;
        }
    };
    int shift = 0; // power of ten to divide by
    if (e >= 0) {
        // Multiplies by 2^e in steps of at most 20 bits, which keeps the factor small enough for
        // mul.
        for (int k = e; k > 0; k -= 20) mul(uint64_t{1} << (k < 20 ? k : 20));
    } else {
        // m * 2^e = m * 5^-e / 10^-e
        for (int k = -e; k > 0; k -= 13) {
            // 5^-e is applied in steps of up to 5^13; for e = -15 the factors are 5^13 and then
            // 5^2.
            uint64_t f = 1;
            for (int j = 0; j < (k < 13 ? k : 13); ++j) f *= 5;
            mul(f);
        }
        shift = -e;
    }
    std::string digits = std::to_string(limbs.back());
    // to_string drops leading zeros, so the limbs below the top one are padded to nine digits: {7,
    // 1} gives "1" followed by "000000007".
    for (size_t i = limbs.size() - 1; i-- > 0;) {
        std::string part = std::to_string(limbs[i]);
        digits += std::string(9 - part.size(), '0') + part;
    }
    // For m = 3 and e = -1 the digits are 3 * 5 = "15" and shift is 1, so exp10 = 1: 0.15 * 10^1 =
    // 1.5.
    exp10 = static_cast<int>(digits.size()) - shift;
    return digits;
}

// Makes random number texts that parseFloat must accept or reject as overflow, and that strtod can
// read in full once the underscores are gone. All choices draw on one seeded generator, so adding,
// removing or moving a pick call changes the inputs that follow.
class FloatInputs {
  public:
    explicit FloatInputs(uint64_t seed) : rng_(seed) {}

    // One input that the grammar accepts.
    std::string next() {
        std::string s;
        // Out of ten draws on average: three ordinary decimals, one near the range limits, one
        // with many digits, two hex, one tie, and two printed doubles from the default branch.
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
            s = decimal(pick(3) == 0 ? pick(40) + 1 : pick(20) + 1, ordinaryExp());
            break;
        case 3:
            s = decimal(pick(25) + 1, pick(2) ? nearOverflowExp() : subnormalExp());
            break;
        case 4:
            // Seventeen significant digits are enough to tell any two doubles apart, so these
            // lengths make the reader round from more digits than it needs.
            s = decimal(pick(3) == 0 ? 700 + pick(100) : 17 + pick(10),
                        pick(2) ? ordinaryExp() : subnormalExp());
            break;
        case 5:
        case 6:
            // Three in four exponents lie in -100..99, the rest in -1150..1049, which goes past
            // both ends of the double range.
            s = hex(pick(20) + 1, pick(4) ? static_cast<int>(pick(200)) - 100
                                          : static_cast<int>(pick(2200)) - 1150);
            break;
        case 7:
            s = halfway();
            break;
        default:
            s = nearbyDouble();
            break;
        }
        return s;
    }

    uint64_t pick(uint64_t n) { return rng_() % n; }

  private:
    int ordinaryExp() { return static_cast<int>(pick(61)) - 30; }
    // 280..319 lies on both sides of the largest double, about 1.8 * 10^308.
    int nearOverflowExp() { return 280 + static_cast<int>(pick(40)); }
    // -345..-296 runs from values that round to zero, through the subnormals, to small normal
    // numbers.
    int subnormalExp() { return -345 + static_cast<int>(pick(50)); }

    std::string sign() {
        const auto r = pick(4);
        return r == 0 ? "-" : r == 1 ? "+" : "";
    }

    // n digits with the point at `point` (none when point > n), and now and
    // then an underscore between two digits.
    std::string mantissa(size_t n, size_t point, bool hexDigits) {
        static const char dec[] = "0123456789";
        static const char hx[] = "0123456789abcdefABCDEF";
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            // The point takes precedence over an underscore, so the two are not adjacent; the
            // grammar refuses "1_.5" and "1._5".
            if (i == point)
                s += '.';
            else if (i > 0 && pick(8) == 0)
                s += '_';
            s += hexDigits ? hx[pick(22)] : dec[pick(10)];
        }
        // A point equal to n gives the trailing form "12."; a larger one leaves the point out.
        if (point == n) s += '.';
        return s;
    }

    // Roughly 10^exp in magnitude.
    std::string decimal(size_t n, int exp) {
        // Ranges over 0..n + 1, so a leading point, a trailing point and no point at all can each
        // come up.
        const size_t point = pick(n + 2);
        std::string mant = mantissa(n, point, false);
        if (point == 0 && pick(2)) mant.insert(mant.begin(), '0');
        // Takes off the digits in front of the point to keep the magnitude at 10^exp: five digits
        // with the point at 2 and exp = 10 give something like 12.345e8.
        const int e = exp - static_cast<int>(point <= n ? point : n);
        std::string s = sign() + mant;
        // A zero exponent is usually left out, but now and then written, to cover "e0" as well.
        if (e != 0 || pick(3) == 0) {
            s += pick(2) ? 'e' : 'E';
            s += expText(e);
        }
        return s;
    }

    std::string expText(int e) {
        const std::string digits = std::to_string(e < 0 ? -e : e);
        std::string t = e < 0 ? "-" : (pick(2) ? "+" : "");
        if (pick(5) == 0) t += '0';
        t += digits[0];
        // The underscore goes between the first two digits, since one next to the sign or at the
        // end is malformed. With the optional leading zero, -12 can come out as "-01_2".
        if (digits.size() > 1 && pick(6) == 0) t += '_';
        t.append(digits, 1);
        return t;
    }

    std::string hex(size_t n, int exp) {
        const std::string mant = mantissa(n, pick(n + 2), true);
        std::string s = sign() + (pick(2) ? "0x" : "0X");
        // An underscore may follow 0x only when a digit comes next; "0x_.8p0" is malformed.
        if (mant[0] != '.' && pick(10) == 0) s += '_';
        return s + mant + (pick(2) ? "p" : "P") + expText(exp);
    }

    // Drawing raw bits spreads the values evenly over the exponents, where a uniform draw over the
    // range would yield almost only huge numbers. Infinities and NaNs are drawn again.
    double randomDouble() {
        for (;;) {
            uint64_t b = rng_();
            double d;
            std::memcpy(&d, &b, sizeof d);
            if (std::isfinite(d)) return d;
        }
    }

    // Exactly halfway between two neighbouring doubles, in decimal or hex.
    std::string halfway() {
        double d = std::fabs(randomDouble());
        // The count may be 0; the midpoint is then 2^-1075, half the smallest subnormal, which
        // ties to zero.
        if (pick(4) == 0) d = std::ldexp(static_cast<double>(pick(1u << 20)), -1074); // subnormal
        if (pick(20) == 0) d = std::numeric_limits<double>::max(); // the tie that overflows
        int e2 = 0;
        uint64_t m = 0;
        if (d < std::numeric_limits<double>::min()) {
            // Subnormals are a fixed 2^-1074 apart, so d is counted in that unit. Scaling to 53
            // bits as below would place the midpoint too close to d.
            m = static_cast<uint64_t>(std::ldexp(d, 1074));
            e2 = -1074;
        } else {
            const double f = std::frexp(d, &e2); // d = f * 2^e2, f in [0.5, 1)
            // For d = 1, frexp gives 0.5 and e2 = 1, so m = 2^52 and e2 becomes -52. The midpoint
            // is then (2^53 + 1) * 2^-53, that is 1 + 2^-53.
            m = static_cast<uint64_t>(std::ldexp(f, 53));
            e2 -= 53;
        }
        // m * 2^e2 is d; (2m + 1) * 2^(e2 - 1) is the midpoint above it.
        const uint64_t mid = 2 * m + 1;
        const int midExp = e2 - 1;
        if (pick(2)) {
            char buf[64];
            // Integer mantissa and binary exponent make the text exact: the midpoint above 1 is
            // 0x20000000000001p-53.
            std::snprintf(buf, sizeof buf, "0x%llxp%d", static_cast<unsigned long long>(mid),
                          midExp);
            return buf;
        }
        int exp10 = 0;
        std::string digits = exactDecimal(mid, midExp, exp10);
        // A nudge in the last digit turns the tie into a plain rounding case.
        if (pick(3) == 0) {
            // An extra 1 puts the value just above the tie, a lowered last digit just below it. A
            // last digit of 0 is left alone, and the tie stands.
            if (pick(2))
                digits += "1";
            else if (digits.back() != '0')
                digits.back() = static_cast<char>(digits.back() - 1);
        }
        return sign() + "0." + digits + "e" + std::to_string(exp10);
    }

    // A random double written with too few or too many digits.
    std::string nearbyDouble() {
        const double d = randomDouble();
        char buf[64];
        // Precision 0..19 gives 1 to 20 significant digits. Rounding to few digits can carry a
        // value near the top of the range into overflow.
        std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(pick(20)), d);
        return buf;
    }

    std::mt19937_64 rng_;
};

// strtod knows no digit separators and would stop at the first one; removing them leaves the value
// unchanged.
std::string withoutUnderscores(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

TEST(ParseFloat, MatchesACorrectlyRoundedReaderOnGeneratedInputs) {
    FloatInputs gen(0x5eed1234abcdULL);
    const char* pads[] = {"", " ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\r\n"};
    // Checked after the loop, so a generator change that stops reaching one of these regions fails
    // instead of passing quietly. Zeros and subnormals count as accepted too.
    int accepted = 0, overflowed = 0, subnormal = 0, zero = 0;
    for (int n = 0; n < 120000; ++n) {
        const std::string s = gen.next();
        const std::string clean = withoutUnderscores(s);
        errno = 0;
        char* end = nullptr;
        const double ref = std::strtod(clean.c_str(), &end);
        // strtod has to consume the whole text, or the reference would be the value of a mere
        // prefix.
        ASSERT_EQ(end, clean.c_str() + clean.size()) << "generator wrote " << s;

        // The two indices run through all 36 pairs of leading and trailing padding every 36
        // rounds.
        const std::string padded = std::string(pads[n % 6]) + s + pads[(n / 6) % 6];
        const double a = parseFloat(padded, 1.0);
        const double b = parseFloat(padded, 2.0);
        // The generator does not write "inf", so an infinite reference means overflow, and
        // parseFloat must return each call's own default.
        if (std::isinf(ref)) {
            ++overflowed;
            ASSERT_EQ(a, 1.0) << "input: " << s;
            ASSERT_EQ(b, 2.0) << "input: " << s;
            continue;
        }
        ++accepted;
        if (ref == 0)
            ++zero;
        else if (std::fabs(ref) < std::numeric_limits<double>::min())
            ++subnormal;
        // Comparing bits also checks the sign of results that underflow to zero.
        ASSERT_EQ(bitsOf(a), bitsOf(ref)) << "input: " << s << " got " << a << " want " << ref;
        ASSERT_EQ(bitsOf(b), bitsOf(ref)) << "input: " << s;
    }
    // The table reaches every region it was built for.
    EXPECT_GT(overflowed, 1000);
    EXPECT_GT(subnormal, 1000);
    EXPECT_GT(zero, 1000);
    EXPECT_GT(accepted, 100000);
}

} // namespace
