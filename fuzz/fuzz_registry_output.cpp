// The registry tool's output parser on arbitrary bytes, compared with a plain
// re-reading of the listing rules written here: key lines, REG_SZ and
// REG_EXPAND_SZ value lines, candidates without a CLSID dropped, CLSIDs that
// are not GUIDs dropped, repeats (ignoring letter case) dropped, IDs from 0
// without gaps. The same output with LF and with CR LF line ends must give
// the same list.
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/registry_scan.hpp"
#include "fuzz_common.hpp"
#include "protocol/fields.hpp"

namespace {

constexpr std::string_view kPrefix = "hkey_local_machine\\software\\asio\\";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

// White space is the set the request fields trim (ASCII blanks and Unicode
// spaces in UTF-8): a character is white space when trimming it alone leaves
// nothing.
size_t spaceLength(std::string_view s, size_t i) {
    for (size_t len = 1; len <= 3 && i + len <= s.size(); ++len) {
        if (vh::trimSpace(s.substr(i, len)).empty()) return len;
    }
    return 0;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        if (size_t n = spaceLength(s, i)) {
            i += n;
            continue;
        }
        const size_t start = i;
        while (i < s.size() && spaceLength(s, i) == 0) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<vh::guid> readGuid(std::string_view text) {
    size_t from = 0, to = text.size();
    while (from < to && (text[from] == '{' || text[from] == '}')) ++from;
    while (to > from && (text[to - 1] == '{' || text[to - 1] == '}')) --to;
    const std::string_view t = vh::trimSpace(text.substr(from, to - from));
    // 8-4-4-4-12: hyphens at fixed places, hex digits everywhere else.
    if (t.size() != 36) return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < t.size(); ++i) {
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace != (t[i] == '-')) return std::nullopt;
        if (hyphenPlace) continue;
        if (hexValue(t[i]) < 0) return std::nullopt;
        digits.push_back(t[i]);
    }
    auto number = [&](size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) v = v * 16 + static_cast<uint64_t>(hexValue(digits[at + k]));
        return v;
    };
    vh::guid g;
    g.Data1 = static_cast<uint32_t>(number(0, 8));
    g.Data2 = static_cast<uint16_t>(number(8, 4));
    g.Data3 = static_cast<uint16_t>(number(12, 4));
    for (size_t b = 0; b < 8; ++b) g.Data4[b] = static_cast<uint8_t>(number(16 + 2 * b, 2));
    return g;
}

struct Expected {
    std::string name;
    vh::guid clsid;
};

std::vector<Expected> expectedList(std::string_view output) {
    // CR LF pairs become LF first; lines are cut at LF.
    std::string text;
    for (size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
        text.push_back(output[i]);
    }
    struct Candidate {
        std::string name, desc, clsid;
    };
    std::vector<Candidate> found;
    std::optional<Candidate> current;
    auto close = [&] {
        if (current && !current->clsid.empty()) found.push_back(*current);
    };
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line =
            vh::trimSpace(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (lower(line.substr(0, kPrefix.size())) == kPrefix) {
            close();
            current = Candidate{std::string(line.substr(line.rfind('\\') + 1)), "", ""};
            continue;
        }
        if (!current) continue;
        const std::vector<std::string_view> w = words(line);
        if (w.size() < 3) continue;
        const std::string type = lower(w[1]);
        if (type != "reg_sz" && type != "reg_expand_sz") continue;
        std::string value;
        for (size_t k = 2; k < w.size(); ++k) {
            if (k > 2) value += ' ';
            value += w[k];
        }
        const std::string name = lower(w[0]);
        if (name == "clsid") current->clsid = value;
        if (name == "description") current->desc = value;
    }
    close();

    std::vector<Expected> list;
    std::set<std::string> seen;
    for (const Candidate& c : found) {
        const std::optional<vh::guid> id = readGuid(c.clsid);
        if (!id) continue;
        if (!seen.insert(lower(c.clsid)).second) continue;
        list.push_back({c.desc.empty() ? c.name : c.desc, *id});
    }
    return list;
}

bool sameGuid(const vh::guid& a, const vh::guid& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

bool sameList(const std::vector<vh::driverDesc>& a, const std::vector<vh::driverDesc>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].ID != b[i].ID || a[i].Name != b[i].Name || !sameGuid(a[i].CLSID, b[i].CLSID))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const std::vector<vh::driverDesc> list = vh::parseRegistryOutput(output);
    const std::vector<Expected> want = expectedList(output);

    vhfuzz::require(list.size() == want.size(), "number of drivers", output);
    for (size_t i = 0; i < list.size(); ++i) {
        const vh::driverDesc& d = list[i];
        vhfuzz::require(d.ID == static_cast<int64_t>(i), "IDs are not 0, 1, 2, ...", output);
        vhfuzz::require(d.Name == want[i].name, "driver name", d.Name);
        vhfuzz::require(sameGuid(d.CLSID, want[i].clsid), "class id", output);
        // The probe's fields stay untouched by the scan.
        vhfuzz::require(d.Inputs == 0 && d.Outputs == 0 && d.SampleRate == 0 && d.MinBuffer == 0 &&
                            d.MaxBuffer == 0 && d.PreferredBuffer == 0 && d.Granularity == 0 &&
                            d.ProbeError.empty(),
                        "scan filled a probe field", output);
    }

    // The tool prints CR LF on Windows; the list must not depend on it.
    std::string crlf;
    crlf.reserve(output.size() + output.size() / 8);
    for (char c : output) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    vhfuzz::require(sameList(list, vh::parseRegistryOutput(crlf)),
                    "LF and CR LF line ends give different lists", output);
    return 0;
}
