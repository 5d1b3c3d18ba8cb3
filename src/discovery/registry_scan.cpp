#include "discovery/registry_scan.hpp"

#include <string>
#include <unordered_set>

#include "platform/platform.hpp"
#include "protocol/fields.hpp"

namespace vh {

namespace {

// Key lines of the drivers: anything below the ASIO key, at any depth. The
// ASIO key's own line lacks the final backslash and so does not match.
constexpr std::string_view kKeyPrefix = "HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\";

// Splits at runs of white space; no empty words.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t n = leadingSpace(s.substr(i));
        if (n != 0) {
            i += n;
            continue;
        }
        size_t start = i;
        while (i < s.size() && leadingSpace(s.substr(i)) == 0) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads digits-only hexadecimal text (no sign, prefix or separator).
Result<uint32_t> readHex(std::string_view digits) {
    uint32_t value = 0;
    for (char c : digits) {
        int d = hexValue(c);
        if (d < 0) {
            return Result<uint32_t>::failure("nombre hexadécimal invalide: " + std::string(digits));
        }
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return value;
}

// One key line of the listing and the values read under it so far.
struct Candidate {
    std::string name;
    std::string desc;
    std::string clsid;
};

// Candidates in the order of their key lines; keys without a CLSID value are
// left out.
std::vector<Candidate> readCandidates(std::string_view output) {
    std::vector<Candidate> found;
    Candidate current;
    bool haveCurrent = false;
    auto finish = [&] {
        if (haveCurrent && !current.clsid.empty()) found.push_back(std::move(current));
        current = Candidate{};
    };

    while (!output.empty()) {
        size_t lf = output.find('\n');
        std::string_view line = output.substr(0, lf);
        output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
        // CR LF and LF line ends read alike.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }

        line = trimSpace(line);
        if (line.empty()) continue;

        if (line.size() >= kKeyPrefix.size() &&
            equalsIgnoreCase(line.substr(0, kKeyPrefix.size()), kKeyPrefix)) {
            finish();
            haveCurrent = true;
            current.name = std::string(line.substr(line.rfind('\\') + 1));
            continue;
        }
        if (!haveCurrent) continue; // error text or the ASIO key's own line

        std::vector<std::string_view> w = words(line);
        if (w.size() < 3) continue;
        if (!equalsIgnoreCase(w[1], "REG_SZ") && !equalsIgnoreCase(w[1], "REG_EXPAND_SZ")) {
            continue;
        }
        // Runs of blanks inside a value become one space.
        std::string value(w[2]);
        for (size_t i = 3; i < w.size(); ++i) {
            value += ' ';
            value += w[i];
        }
        if (equalsIgnoreCase(w[0], "CLSID")) {
            current.clsid = std::move(value);
        } else if (equalsIgnoreCase(w[0], "DESCRIPTION")) {
            current.desc = std::move(value);
        }
    }
    finish();
    return found;
}

} // namespace

Result<guid> parseGUID(std::string_view text) {
    while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
    text = trimSpace(text);
    auto invalid = [&] { return Result<guid>::failure("GUID invalide: " + std::string(text)); };

    constexpr size_t kLengths[5] = {8, 4, 4, 4, 12};
    std::string_view groups[5];
    std::string_view rest = text;
    for (size_t g = 0; g < 5; ++g) {
        size_t dash = rest.find('-');
        bool last = g == 4;
        if (last != (dash == std::string_view::npos)) return invalid();
        groups[g] = rest.substr(0, dash);
        if (groups[g].size() != kLengths[g]) return invalid();
        if (!last) rest.remove_prefix(dash + 1);
    }

    guid id;
    auto d1 = readHex(groups[0]);
    if (!d1.ok()) return Result<guid>::failure(d1.error());
    id.Data1 = d1.value();
    auto d2 = readHex(groups[1]);
    if (!d2.ok()) return Result<guid>::failure(d2.error());
    id.Data2 = static_cast<uint16_t>(d2.value());
    auto d3 = readHex(groups[2]);
    if (!d3.ok()) return Result<guid>::failure(d3.error());
    id.Data3 = static_cast<uint16_t>(d3.value());
    std::string tail = std::string(groups[3]) + std::string(groups[4]);
    for (size_t b = 0; b < 8; ++b) {
        auto byte = readHex(std::string_view(tail).substr(2 * b, 2));
        if (!byte.ok()) return Result<guid>::failure(byte.error());
        id.Data4[b] = static_cast<uint8_t>(byte.value());
    }
    return id;
}

std::vector<driverDesc> parseRegistryOutput(std::string_view output) {
    std::vector<driverDesc> list;
    std::unordered_set<std::string> seen;
    for (Candidate& c : readCandidates(output)) {
        Result<guid> id = parseGUID(c.clsid);
        if (!id.ok()) continue;
        // The same text in another letter case names the same driver; the
        // key printed first wins.
        std::string key = c.clsid;
        for (char& ch : key) ch = asciiLower(ch);
        if (!seen.insert(std::move(key)).second) continue;

        driverDesc d;
        d.ID = static_cast<int64_t>(list.size());
        d.Name = c.desc.empty() ? std::move(c.name) : std::move(c.desc);
        d.CLSID = id.value();
        list.push_back(std::move(d));
    }
    return list;
}

std::vector<driverDesc> regDrivers() {
    platform::ToolRun run = platform::queryAsioRegistry();
    // A tool that failed after printing (the ASIO key missing, say) still has
    // its output read: an error text before any key line yields no driver.
    if (run.output.empty()) return {};
    return parseRegistryOutput(run.output);
}

} // namespace vh
