#pragma once
// Readers for request fields. None fails: each falls back to its default.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vh {

// Cuts text at every sep: n separators give n + 1 parts, empty ones kept.
// Request lines are cut at TAB, trigger tables at ';' and entries at ','.
std::vector<std::string_view> splitFields(std::string_view text, char sep);

// Percent-decoding: when every '%' is followed by two hex digits, each triple
// becomes its byte; otherwise the field is returned exactly as received.
std::string unuri(std::string_view text);

// Percent-encoding: A-Z a-z 0-9 and - _ . ~ $ & + : = @ stay, every other
// byte becomes %XX with upper-case hex digits.
std::string percentEncode(std::string_view text);

// Removes ASCII and Unicode (UTF-8) white space from both ends.
std::string_view trimSpace(std::string_view text);

// Length in bytes of the white-space character (ASCII or Unicode in UTF-8)
// that starts text, 0 if there is none.
size_t leadingSpace(std::string_view text);

// Equal but for the case of ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, -1 for any other byte.
int hexValue(char c);

// Optional sign and decimal digits within the signed 64-bit range; anything
// else gives the default.
int64_t parseInt(std::string_view text, int64_t fallback);

// Decimal or hexadecimal float (underscores between digits), inf, infinity
// or nan; correctly rounded; overflow is rejected and gives the default.
double parseFloat(std::string_view text, double fallback);

} // namespace vh
