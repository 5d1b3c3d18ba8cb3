/*
 * Turns a path into a parsed kit. readKit settles which file to open, readText loads it whole, and
 * the parser for its format gets the text along with the folder that relative sample paths are
 * joined to. Failures come back as a Result, not as exceptions.
 */
#include "kit/kit.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/platform.hpp"

namespace vh::kit {
namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    // Keeps the backward comparison from running past the start of s.
    if (s.size() < tail.size()) return false;
    return std::equal(tail.rbegin(), tail.rend(), s.rbegin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

// "kits/a/drumkit.xml" gives "kits/a". A bare file name gives an empty folder, which makes
// joinKitPath leave sample paths as they are.
std::string folderOf(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

Result<std::string> readText(const std::string& path) {
    platform::InputFile file;
    std::string err = file.open(path);
    if (!err.empty())
        return Result<std::string>::failure("cannot read kit file " + path + ": " + err);
    std::string text;
    char piece[1 << 14];
    for (;;) {
        long n = file.read(piece, sizeof piece);
        // A read error drops the text gathered so far, so a parser is not handed half a file.
        if (n < 0)
            return Result<std::string>::failure("cannot read kit file " + path + ": " +
                                                file.lastError());
        if (n == 0) break;
        text.append(piece, static_cast<size_t>(n));
    }
    return text;
}

} // namespace

std::vector<std::string> Kit::samplePaths() const {
    std::vector<std::string> out;
    // The set only filters repeats; the order comes from the vector.
    std::unordered_set<std::string> seen;
    for (const auto& i : instruments)
        for (const auto& l : i.layers)
            for (const auto& s : l.samples)
                if (seen.insert(s.path).second) out.push_back(s.path);
    return out;
}

std::string joinKitPath(const std::string& folder, const std::string& path) {
    std::string p = path;
#ifndef _WIN32
    std::replace(p.begin(), p.end(), '\\', '/');
#endif
    bool absolute = !p.empty() && (p[0] == '/' || p[0] == '\\');
#ifdef _WIN32
    absolute = absolute || (p.size() > 1 && p[1] == ':');
#endif
    if (absolute || folder.empty()) return p;
    char last = folder.back();
    return (last == '/' || last == '\\') ? folder + p : folder + "/" + p;
}

Result<Kit> readKit(const std::string& path) {
    std::string file = path;
    // A path with neither ending is taken for a folder, and opening its drumkit.xml is the test.
    if (!endsWith(path, ".sfz") && !endsWith(path, ".xml")) {
        // A Hydrogen kit is a folder; its drumkit.xml is what is read.
        platform::InputFile probe;
        if (!probe.open(joinKitPath(path, "drumkit.xml")).empty())
            return Result<Kit>::failure("not a kit file (.sfz or drumkit.xml): " + path);
        file = joinKitPath(path, "drumkit.xml");
    }
    auto text = readText(file);
    if (!text.ok()) return Result<Kit>::failure(text.error());
    const std::string folder = folderOf(file);
    // The lambda captures nothing, which lets it convert to the plain function pointer
    // IncludeReader. Files other than .sfz go to the Hydrogen parser, whatever their base name.
    if (endsWith(file, ".sfz"))
        return parseSfzKit(text.value(), folder, file,
                           [](const std::string& p) { return readText(p); });
    return parseHydrogenKit(text.value(), folder, file);
}

} // namespace vh::kit
