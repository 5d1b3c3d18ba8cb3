#include "playback/wave_loader.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/pcm.hpp"

namespace vh {

namespace {

static_assert(std::endian::native == std::endian::little,
              "samples are decoded straight from the file's little-endian bytes");

// Chunk bodies are read in pieces of this size, so a declared size is never
// trusted for an allocation. It holds two frames of the widest block align
// (65535 bytes) with room to spare, which the streaming decoder relies on.
constexpr size_t kPieceBytes = 256 * 1024;
// Without a file size to go by, the clip starts this big and doubles.
constexpr int64_t kFirstGrowthSamples = 256 * 1024;

constexpr const char* kNotRiff = "ASIO TAVRI: seul WAV RIFF PCM/float est supporté";
constexpr const char* kIncomplete = "WAV incomplet";
constexpr const char* kCompressed = "ASIO TAVRI: WAV compressé non supporté";
constexpr const char* kBadBits = "WAV bits invalide";

uint16_t le16(const uint8_t* p) {
    return pcm::word16LE(p);
}

uint32_t le32(const uint8_t* p) {
    return pcm::word32LE(p);
}

struct WaveFormat {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t blockAlign = 0;
    uint16_t bits = 0;
};

enum class SampleKind { Float32, Float64, Int16, Int24, Int32 };

// What the checks after the chunk search decide for one format and data size.
struct DecodePlan {
    std::string error; // the load fails with this message
    std::string fault; // a kept sample would lie past the data
    SampleKind kind = SampleKind::Int16;
    int64_t frames = 0;     // whole frames in the data
    int channels = 0;       // kept channels: 1 or 2
    size_t stride = 0;      // block align
    size_t channelStep = 0; // bytes from one channel's sample to the next
    size_t need = 0;        // bytes from a frame's start to the end of its last kept sample

    bool decodes() const { return error.empty() && fault.empty() && frames > 0; }
};

DecodePlan planDecode(const WaveFormat& fmt, uint64_t dataSize) {
    DecodePlan plan;
    if (fmt.channels == 0 || fmt.rate < 8000 || fmt.blockAlign == 0 || dataSize == 0) {
        plan.error = kIncomplete;
        return plan;
    }
    if (fmt.tag != 1 && fmt.tag != 3) {
        plan.error = kCompressed;
        return plan;
    }
    plan.frames = static_cast<int64_t>(dataSize / fmt.blockAlign);
    plan.channels = fmt.channels >= 2 ? 2 : 1;
    plan.stride = fmt.blockAlign;
    if (fmt.bits < 8) {
        plan.error = kBadBits;
        return plan;
    }
    // Less than one whole frame: nothing is decoded, so the depth is never
    // looked at.
    if (plan.frames == 0) return plan;

    size_t sampleBytes = 0;
    if (fmt.tag == 3 && fmt.bits == 32) {
        plan.kind = SampleKind::Float32;
        sampleBytes = 4;
    } else if (fmt.tag == 3 && fmt.bits == 64) {
        plan.kind = SampleKind::Float64;
        sampleBytes = 8;
    } else if (fmt.bits == 16) {
        plan.kind = SampleKind::Int16;
        sampleBytes = 2;
    } else if (fmt.bits == 24) {
        plan.kind = SampleKind::Int24;
        sampleBytes = 3;
    } else if (fmt.tag == 1 && fmt.bits == 32) {
        plan.kind = SampleKind::Int32;
        sampleBytes = 4;
    } else {
        plan.error = "WAV " + std::to_string(fmt.bits) + "-bit non supporté";
        return plan;
    }
    plan.channelStep = fmt.bits / 8;
    plan.need = plan.channelStep * static_cast<size_t>(plan.channels - 1) + sampleBytes;

    // Offsets grow with the frame, so the last frame's last kept sample is
    // the one that reaches furthest.
    const uint64_t end =
        static_cast<uint64_t>(plan.stride) * static_cast<uint64_t>(plan.frames - 1) + plan.need;
    if (end > dataSize) {
        plan.fault = "WAV sample past the end of the data: bytes " +
                     std::to_string(end - plan.need) + " to " + std::to_string(end) + " of " +
                     std::to_string(dataSize) + " (block align " + std::to_string(plan.stride) +
                     " too small for " + std::to_string(plan.channels) + " channels of " +
                     std::to_string(fmt.bits) + " bits)";
    }
    return plan;
}

// Integer codes become floats exactly (16 and 24 bits) or rounded to nearest
// (32 bits); scaling by a power of two afterwards changes no bit, so these
// equal the products formed in double precision and then narrowed.
struct Float32Sample {
    float operator()(const uint8_t* p) const { return pcm::float32LE(p); }
};
struct Float64Sample {
    float operator()(const uint8_t* p) const { return static_cast<float>(pcm::float64LE(p)); }
};
struct Int16Sample {
    float operator()(const uint8_t* p) const {
        return static_cast<float>(pcm::int16LE(p)) * 0x1p-15f;
    }
};
struct Int24Sample {
    float operator()(const uint8_t* p) const {
        return static_cast<float>(pcm::int24LE(p)) * 0x1p-23f;
    }
};
struct Int32Sample {
    float operator()(const uint8_t* p) const {
        return static_cast<float>(pcm::int32LE(p)) * 0x1p-31f;
    }
};

template <typename Sample>
void decodeWith(const uint8_t* src, int64_t frames, const DecodePlan& plan, float* out) {
    const Sample sample;
    const size_t stride = plan.stride;
    if (plan.channels == 1) {
        for (int64_t f = 0; f < frames; ++f, src += stride) out[f] = sample(src);
    } else {
        const size_t second = plan.channelStep;
        for (int64_t f = 0; f < frames; ++f, src += stride) {
            out[2 * f] = sample(src);
            out[2 * f + 1] = sample(src + second);
        }
    }
}

// Decodes whole frames from src, which starts at a frame; the caller makes
// sure that every kept sample of these frames lies in the buffer.
void decodeFrames(const uint8_t* src, int64_t frames, const DecodePlan& plan, float* out) {
    switch (plan.kind) {
    case SampleKind::Float32:
        return decodeWith<Float32Sample>(src, frames, plan, out);
    case SampleKind::Float64:
        return decodeWith<Float64Sample>(src, frames, plan, out);
    case SampleKind::Int16:
        return decodeWith<Int16Sample>(src, frames, plan, out);
    case SampleKind::Int24:
        return decodeWith<Int24Sample>(src, frames, plan, out);
    case SampleKind::Int32:
        return decodeWith<Int32Sample>(src, frames, plan, out);
    }
}

// Decodes whole frames from src onto the end of out, through a small staging
// buffer: the clip's memory is written once, never zero-filled first.
void appendFrames(std::vector<float>& out, const uint8_t* src, int64_t frames,
                  const DecodePlan& plan) {
    constexpr int64_t kStagedFrames = 4096;
    float staged[2 * kStagedFrames];
    for (int64_t done = 0; done < frames;) {
        const int64_t k = std::min(kStagedFrames, frames - done);
        decodeFrames(src + done * static_cast<int64_t>(plan.stride), k, plan, staged);
        out.insert(out.end(), staged, staged + k * plan.channels);
        done += k;
    }
}

// The file's size when the system knows it; it only sizes the clip ahead of
// the data, it is never trusted in place of reading.
int64_t fileSizeHint(const std::string& path) {
    try {
        std::error_code ec;
        const std::filesystem::path p(std::u8string(path.begin(), path.end()));
        const uintmax_t size = std::filesystem::file_size(p, ec);
        if (ec) return -1;
        return size > static_cast<uintmax_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(size);
    } catch (...) {
        return -1; // a path the library cannot convert: go without a hint
    }
}

class WaveReader {
  public:
    explicit WaveReader(const std::string& path) : path_(path) {}

    std::string open() {
        std::string failure = file_.open(path_);
        if (!failure.empty()) return "open " + path_ + ": " + failure;
        size_ = fileSizeHint(path_);
        return {};
    }

    enum class End { Whole, Eof, UnexpectedEof, Failed };

    // Reads exactly n bytes; Eof when not one of them was there.
    End readFull(uint8_t* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            const long r = read(buf + got, n - got);
            if (r < 0) return End::Failed;
            if (r == 0) return got == 0 ? End::Eof : End::UnexpectedEof;
            got += static_cast<size_t>(r);
        }
        return End::Whole;
    }

    long read(uint8_t* buf, size_t n) {
        const long r = file_.read(buf, n);
        if (r > 0) offset_ += r;
        return r;
    }

    std::string readError() const { return "read " + path_ + ": " + file_.lastError(); }

    std::string endMessage(End end) const {
        switch (end) {
        case End::Eof:
            return "EOF";
        case End::UnexpectedEof:
            return "unexpected EOF";
        case End::Failed:
            return readError();
        case End::Whole:
            break;
        }
        return {};
    }

    // Why a body read stopped: r is the failed read's result, got the body
    // bytes read before it.
    std::string bodyFailure(long r, uint64_t got) const {
        if (r < 0) return readError();
        return got == 0 ? "EOF" : "unexpected EOF";
    }

    // Bytes left in the file by its size at opening, or -1 when unknown.
    int64_t remainingHint() const {
        if (size_ < 0) return -1;
        return size_ > offset_ ? size_ - offset_ : 0;
    }

  private:
    const std::string& path_;
    platform::InputFile file_; // closed by its destructor on every way out
    int64_t size_ = -1;
    int64_t offset_ = 0;
};

class WaveLoader {
  public:
    explicit WaveLoader(const std::string& path)
        : reader_(path), scratch_(new uint8_t[kPieceBytes]) {}

    Result<waveClip> load();

  private:
    using End = WaveReader::End;

    Result<waveClip> fail(std::string message) {
        return Result<waveClip>::failure(std::move(message));
    }

    // Reads the rest of a body, of which got bytes were read already, and
    // throws it away.
    std::string skipBody(uint32_t size, uint64_t got = 0);
    // Reads a "fmt " body, keeping its first bytes.
    std::string readFormat(uint32_t size, uint8_t (&kept)[40]);
    // Reads a data body whole, before the format is known.
    std::string storeBody(uint32_t size);
    // Reads a data body whose format is known, decoding it piece by piece.
    Result<waveClip> streamBody(const DecodePlan& plan, uint32_t size);
    Result<waveClip> finish(const DecodePlan& plan, const uint8_t* data);

    WaveReader reader_;
    std::unique_ptr<uint8_t[]> scratch_;
    WaveFormat fmt_;
    std::vector<uint8_t> data_;
};

std::string WaveLoader::skipBody(uint32_t size, uint64_t got) {
    while (got < size) {
        const long r = reader_.read(scratch_.get(), std::min<uint64_t>(kPieceBytes, size - got));
        if (r <= 0) return reader_.bodyFailure(r, got);
        got += static_cast<uint64_t>(r);
    }
    return {};
}

std::string WaveLoader::readFormat(uint32_t size, uint8_t (&kept)[40]) {
    const uint32_t head = std::min<uint32_t>(size, sizeof kept);
    const End end = reader_.readFull(kept, head);
    if (end != End::Whole) return reader_.endMessage(end);
    return skipBody(size, head);
}

std::string WaveLoader::storeBody(uint32_t size) {
    data_.clear();
    // Room for what the file can still hold, never simply the declared size.
    const int64_t hint = reader_.remainingHint();
    data_.reserve(hint < 0 ? std::min<size_t>(size, kPieceBytes)
                           : static_cast<size_t>(std::min<int64_t>(size, hint)));
    uint64_t got = 0;
    while (got < size) {
        const long r = reader_.read(scratch_.get(), std::min<uint64_t>(kPieceBytes, size - got));
        if (r <= 0) return reader_.bodyFailure(r, got);
        data_.insert(data_.end(), scratch_.get(), scratch_.get() + r);
        got += static_cast<uint64_t>(r);
    }
    return {};
}

Result<waveClip> WaveLoader::streamBody(const DecodePlan& plan, uint32_t size) {
    waveClip clip;
    clip.Channels = plan.channels;
    clip.SampleRate = fmt_.rate;
    std::vector<float>& out = clip.Data;
    const int64_t n = plan.channels;
    const int64_t stride = static_cast<int64_t>(plan.stride);
    const int64_t need = static_cast<int64_t>(plan.need);

    // Room for what the file can still hold; the vector grows by doubling if
    // the file turns out longer than it was, or when its size is unknown.
    const int64_t hint = reader_.remainingHint();
    const int64_t firstFrames = hint < 0 ? std::min(plan.frames, kFirstGrowthSamples / n)
                                         : std::min(plan.frames, hint / stride + 1);
    out.reserve(static_cast<size_t>(firstFrames * n));

    uint8_t* buf = scratch_.get();
    int64_t next = 0; // first frame not yet decoded; buf starts at its first byte
    int64_t have = 0; // bytes in buf
    uint64_t got = 0; // body bytes read
    while (got < size) {
        const uint64_t room = kPieceBytes - static_cast<uint64_t>(have);
        const long r = reader_.read(buf + have, std::min<uint64_t>(room, size - got));
        if (r <= 0) return fail(reader_.bodyFailure(r, got));
        got += static_cast<uint64_t>(r);
        have += r;

        // Frames lying wholly in buf whose kept samples are all there too (a
        // block align below the samples' size reaches into the next frame).
        int64_t k = have >= need ? std::min(have / stride, (have - need) / stride + 1) : 0;
        k = std::min(k, plan.frames - next);
        if (k <= 0) continue;
        appendFrames(out, buf, k, plan);
        next += k;
        const int64_t used = k * stride;
        std::memmove(buf, buf + used, static_cast<size_t>(have - used));
        have -= used;
    }
    // The plan made sure the last frame's samples lie inside the data.
    if (next != plan.frames) throw Fault("WAV decoder lost its place in the data");
    return clip;
}

Result<waveClip> WaveLoader::finish(const DecodePlan& plan, const uint8_t* data) {
    if (!plan.error.empty()) return fail(plan.error);
    if (!plan.fault.empty()) throw Fault(plan.fault);
    waveClip clip;
    clip.Channels = plan.channels;
    clip.SampleRate = fmt_.rate;
    if (plan.frames > 0) {
        clip.Data.reserve(static_cast<size_t>(plan.frames * plan.channels));
        appendFrames(clip.Data, data, plan.frames, plan);
    }
    return clip;
}

Result<waveClip> WaveLoader::load() {
    if (std::string failure = reader_.open(); !failure.empty()) return fail(std::move(failure));

    uint8_t header[12];
    if (const End end = reader_.readFull(header, sizeof header); end != End::Whole)
        return fail(reader_.endMessage(end));
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        return fail(kNotRiff);

    bool haveData = false;
    for (;;) {
        uint8_t chunk[8];
        const End end = reader_.readFull(chunk, sizeof chunk);
        // The file ending at or inside a chunk header is the normal end.
        if (end == End::Eof || end == End::UnexpectedEof) break;
        if (end == End::Failed) return fail(reader_.readError());
        const uint32_t size = le32(chunk + 4);

        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            uint8_t body[40] = {};
            if (std::string failure = readFormat(size, body); !failure.empty())
                return fail(std::move(failure));
            if (size >= 16) {
                fmt_.tag = le16(body);
                fmt_.channels = le16(body + 2);
                fmt_.rate = le32(body + 4);
                fmt_.blockAlign = le16(body + 12);
                fmt_.bits = le16(body + 14);
                // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes.
                if (fmt_.tag == 0xFFFE && size >= 40) fmt_.tag = le16(body + 24);
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (fmt_.tag != 0) {
                // The format is known, so this chunk ends the search once its
                // body has been read whole: decode it as it arrives.
                const DecodePlan plan = planDecode(fmt_, size);
                if (plan.decodes()) return streamBody(plan, size);
                if (std::string failure = skipBody(size); !failure.empty())
                    return fail(std::move(failure));
                return finish(plan, nullptr);
            }
            if (std::string failure = storeBody(size); !failure.empty())
                return fail(std::move(failure));
            haveData = true;
        } else if (std::string failure = skipBody(size); !failure.empty()) {
            return fail(std::move(failure));
        }

        if (size % 2 != 0) {
            uint8_t pad;
            (void)reader_.read(&pad, 1); // may be missing at the end of the file
        }
        if (fmt_.tag != 0 && haveData) break;
    }

    const DecodePlan plan = planDecode(fmt_, haveData ? data_.size() : 0);
    return finish(plan, data_.data());
}

} // namespace

Result<waveClip> loadWave(const std::string& path) {
    WaveLoader loader(path);
    return loader.load();
}

} // namespace vh
