#pragma once
// Reads a recording back as a player would: RIFF or RF64 (sizes from ds64),
// the format, the bext time reference and the samples, from the file's
// bytes alone. Written from the formats' definitions, apart from the
// engine's writer, so that each checks the other.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vh::testing {

struct TakeFile {
    std::string error; // empty when the file reads
    bool rf64 = false;
    uint64_t riffSize = 0; // RIFF's own size field, or ds64's
    uint64_t fileSize = 0;
    uint16_t tag = 0;    // the format tag (0xFFFE: extensible)
    uint16_t subTag = 0; // extensible: the subformat's tag; else the tag
    int channels = 0;
    int64_t rate = 0;
    int bits = 0;
    bool hasFact = false;
    uint64_t timeReference = 0;
    std::string description;
    int64_t frames = 0;
    std::vector<uint8_t> data;

    // Sample of a 24-bit file as its code.
    int32_t code(int64_t frame, int channel) const {
        const uint8_t* p = data.data() + (frame * channels + channel) * 3;
        const uint32_t w = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
        return static_cast<int32_t>(w << 8) >> 8;
    }
    float value(int64_t frame, int channel) const {
        float f;
        std::memcpy(&f, data.data() + (frame * channels + channel) * 4, sizeof f);
        return f;
    }
};

inline uint64_t readLE(const std::string& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}

inline TakeFile readTake(const std::string& path) {
    TakeFile t;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        t.error = "cannot open " + path;
        return t;
    }
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    t.fileSize = b.size();
    if (b.size() < 12 || b.compare(8, 4, "WAVE") != 0) {
        t.error = "not a WAVE file";
        return t;
    }
    t.rf64 = b.compare(0, 4, "RF64") == 0;
    if (!t.rf64 && b.compare(0, 4, "RIFF") != 0) {
        t.error = "neither RIFF nor RF64";
        return t;
    }
    t.riffSize = readLE(b, 4, 4);
    uint64_t dataSize = 0;
    bool gotData = false, gotFmt = false;
    size_t at = 12;
    while (at + 8 <= b.size() && !gotData) {
        const std::string id = b.substr(at, 4);
        uint64_t size = readLE(b, at + 4, 4);
        const size_t body = at + 8;
        if (id == "ds64") {
            t.riffSize = readLE(b, body, 8);
            dataSize = readLE(b, body + 8, 8);
        } else if (id == "fmt ") {
            gotFmt = true;
            t.tag = static_cast<uint16_t>(readLE(b, body, 2));
            t.subTag = t.tag == 0xFFFE ? static_cast<uint16_t>(readLE(b, body + 24, 2)) : t.tag;
            t.channels = static_cast<int>(readLE(b, body + 2, 2));
            t.rate = static_cast<int64_t>(readLE(b, body + 4, 4));
            t.bits = static_cast<int>(readLE(b, body + 14, 2));
        } else if (id == "fact") {
            t.hasFact = true;
        } else if (id == "bext") {
            t.description = b.substr(body, 256).c_str();
            t.timeReference = readLE(b, body + 338, 4) | readLE(b, body + 342, 4) << 32;
        } else if (id == "data") {
            if (!t.rf64) dataSize = size;
            size = dataSize;
            gotData = true;
            if (body + dataSize > b.size()) {
                t.error = "the data chunk runs past the end of the file";
                return t;
            }
            t.data.assign(b.begin() + static_cast<std::ptrdiff_t>(body),
                          b.begin() + static_cast<std::ptrdiff_t>(body + dataSize));
        }
        at = body + size + (size % 2);
    }
    if (!gotFmt || !gotData || t.channels <= 0 || t.bits <= 0) {
        t.error = "no fmt or data chunk";
        return t;
    }
    t.frames = static_cast<int64_t>(dataSize / (static_cast<uint64_t>(t.channels) * t.bits / 8));
    return t;
}

} // namespace vh::testing
