#pragma once
// Helpers shared by the fuzz targets: stopping on a broken invariant, and a
// private scratch folder in memory-backed storage.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h> // mkdtemp
#include <string>
#include <string_view>
#include <vector>

namespace vhfuzz {

// Prints what went wrong, with printable context, and aborts so that
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::string shown;
    for (unsigned char c : detail.substr(0, 400)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            shown += esc;
        }
    }
    std::fprintf(stderr, "\n*** invariant broken: %s\n*** detail: %s%s\n", what, shown.c_str(),
                 detail.size() > 400 ? "..." : "");
    std::abort();
}

inline void require(bool condition, const char* what, std::string_view detail = {}) {
    if (!condition) fail(what, detail);
}

// A folder of its own under /dev/shm (memory, so rewriting files per input
// costs no disk), removed with its files when the process exits normally.
class ScratchDir {
  public:
    explicit ScratchDir(const char* tag) {
        std::string pattern = std::string("/dev/shm/vh-fuzz-") + tag + "-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) fail("cannot create a scratch folder", pattern);
        path_ = buf.data();
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        for (const std::string& f : files_) std::remove(f.c_str());
        std::remove(path_.c_str());
    }

    const std::string& path() const { return path_; }

    // Writes (or rewrites) a file in the folder and returns its full path.
    std::string write(const std::string& name, std::string_view bytes) {
        std::string full = path_ + "/" + name;
        std::FILE* f = std::fopen(full.c_str(), "wb");
        if (f == nullptr) fail("cannot write a scratch file", full);
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
            fail("short write to a scratch file", full);
        if (std::fclose(f) != 0) fail("cannot close a scratch file", full);
        bool known = false;
        for (const std::string& f2 : files_) known = known || f2 == full;
        if (!known) files_.push_back(full);
        return full;
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// --- little-endian byte writers for hand-made files --------------------------

inline void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

inline void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A canonical RIFF WAVE file: "fmt " (16 bytes) then "data".
inline std::string wavFile(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign,
                           uint16_t bits, std::string_view data) {
    std::string out = "RIFF";
    put32(out, static_cast<uint32_t>(4 + 8 + 16 + 8 + data.size()));
    out += "WAVE";
    out += "fmt ";
    put32(out, 16);
    put16(out, tag);
    put16(out, channels);
    put32(out, rate);
    put32(out, rate * blockAlign);
    put16(out, blockAlign);
    put16(out, bits);
    out += "data";
    put32(out, static_cast<uint32_t>(data.size()));
    out.append(data);
    if (data.size() % 2 != 0) out.push_back('\0');
    return out;
}

} // namespace vhfuzz
