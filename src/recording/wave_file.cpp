#include "recording/wave_file.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/rounding.hpp"

namespace vh {

bool readSampleFormat(std::string_view text, SampleFormat& out) {
    if (text.empty() || text == "24") {
        out = SampleFormat::Pcm24;
        return true;
    }
    if (text == "32f") {
        out = SampleFormat::Float32;
        return true;
    }
    return false;
}

void packWords(const int32_t* words, size_t count, SampleFormat format, uint8_t* out) noexcept {
    if (format == SampleFormat::Float32) {
        for (size_t i = 0; i < count; ++i) {
            const auto w = static_cast<uint32_t>(words[i]);
            out[4 * i] = static_cast<uint8_t>(w);
            out[4 * i + 1] = static_cast<uint8_t>(w >> 8);
            out[4 * i + 2] = static_cast<uint8_t>(w >> 16);
            out[4 * i + 3] = static_cast<uint8_t>(w >> 24);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const auto w = static_cast<uint32_t>(words[i]);
        out[3 * i] = static_cast<uint8_t>(w);
        out[3 * i + 1] = static_cast<uint8_t>(w >> 8);
        out[3 * i + 2] = static_cast<uint8_t>(w >> 16);
    }
}

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr uint32_t kDs64Size = 28; // RIFF size, data size, sample count, empty table
constexpr uint32_t kBextSize = 602;

class Bytes {
  public:
    void id(const char (&four)[5]) { out_.insert(out_.end(), four, four + 4); }
    void u16(uint32_t v) {
        for (int i = 0; i < 2; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u32(uint64_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // Text in a fixed field, cut or padded with NULs.
    void text(const std::string& s, size_t width) {
        for (size_t i = 0; i < width; ++i)
            out_.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : uint8_t{0});
    }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    std::vector<uint8_t>& data() { return out_; }

  private:
    std::vector<uint8_t> out_;
};

std::string twoDigits(unsigned v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

} // namespace

std::vector<uint8_t> WaveFileWriter::header() {
    const bool floating = layout_.format == SampleFormat::Float32;
    const bool extensible = layout_.channels > 2;
    const uint32_t bits = floating ? 32 : 24;
    const uint32_t align = static_cast<uint32_t>(bytesPerFrame());
    const uint64_t frames = static_cast<uint64_t>(this->frames());
    const uint64_t data = frames * align;
    const uint32_t fmtSize = extensible ? 40 : (floating ? 18 : 16);

    Bytes b;
    // The sizes: with the header size known (it never changes), the RIFF
    // size follows from the data.
    const uint64_t riff = headerSize_ - 8 + data + ((padded_ && data % 2 != 0) ? 1 : 0);
    if (riff > rf64Past_) rf64_ = true; // and stays so
    b.id(rf64_ ? "RF64" : "RIFF");
    b.u32(rf64_ ? 0xFFFFFFFFu : riff);
    b.id("WAVE");
    // Reserved room for ds64, so that turning into RF64 moves nothing.
    b.id(rf64_ ? "ds64" : "JUNK");
    b.u32(kDs64Size);
    if (rf64_) {
        b.u64(riff);
        b.u64(data);
        b.u64(frames);
        b.u32(0);
    } else {
        b.zeros(kDs64Size);
    }

    b.id("fmt ");
    b.u32(fmtSize);
    b.u16(extensible ? kFormatExtensible : (floating ? kFormatFloat : kFormatPcm));
    b.u16(static_cast<uint32_t>(layout_.channels));
    b.u32(static_cast<uint64_t>(layout_.sampleRate));
    b.u32(static_cast<uint64_t>(layout_.sampleRate) * align);
    b.u16(align);
    b.u16(bits);
    if (extensible) {
        b.u16(22);
        b.u16(bits);
        b.u32(0); // no speaker positions: the channels are inputs, not speakers
        // The subformat GUID: the format tag in the first two bytes.
        b.u16(floating ? kFormatFloat : kFormatPcm);
        const uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.data().insert(b.data().end(), rest, rest + 14);
    } else if (floating) {
        b.u16(0);
    }
    if (floating) { // non-PCM data carries its frame count
        b.id("fact");
        b.u32(4);
        b.u32(std::min<uint64_t>(frames, 0xFFFFFFFFu));
    }

    // Broadcast wave: when the first sample was (the stream frame, in the
    // time reference) and what the file holds.
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds{layout_.wallMillis}};
    const sys_days day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{floor<seconds>(at - day)};
    const std::string date = std::to_string(static_cast<int>(ymd.year())) + "-" +
                             twoDigits(static_cast<unsigned>(ymd.month())) + "-" +
                             twoDigits(static_cast<unsigned>(ymd.day()));
    const std::string time = twoDigits(static_cast<unsigned>(hms.hours().count())) + ":" +
                             twoDigits(static_cast<unsigned>(hms.minutes().count())) + ":" +
                             twoDigits(static_cast<unsigned>(hms.seconds().count()));
    b.id("bext");
    b.u32(kBextSize);
    b.text(layout_.description, 256);
    b.text("varnholt engine", 32); // originator
    b.text("", 32);                // originator reference
    b.text(date, 10);
    b.text(time, 8);
    const auto reference = static_cast<uint64_t>(timeReference_);
    b.u32(reference & 0xFFFFFFFFu);
    b.u32(reference >> 32);
    b.u16(1);     // version
    b.zeros(64);  // UMID
    b.zeros(10);  // loudness values: not measured
    b.zeros(180); // reserved

    b.id("data");
    b.u32(rf64_ ? 0xFFFFFFFFu : data);
    return std::move(b.data());
}

std::string WaveFileWriter::create(const std::string& path, const WaveLayout& layout) {
    layout_ = layout;
    dataBytes_ = 0;
    padded_ = false;
    rf64_ = false;
    timeReference_ = 0;
    error_.clear();
    headerSize_ = 8; // sizes do not change the header's length
    headerSize_ = header().size();
    rf64_ = false;
    std::string failed = file_.create(path);
    if (!failed.empty()) return failed;
    if (!writeHeader()) {
        file_.close();
        return error_;
    }
    return {};
}

bool WaveFileWriter::append(const void* bytes, size_t n) {
    const size_t written = file_.writeAt(static_cast<int64_t>(headerSize_ + dataBytes_), bytes, n);
    dataBytes_ += written;
    if (written == n) return true;
    error_ = file_.lastError();
    return false;
}

bool WaveFileWriter::writeHeader() {
    const std::vector<uint8_t> h = header();
    if (file_.writeAt(0, h.data(), h.size()) == h.size()) return true;
    error_ = file_.lastError();
    return false;
}

bool WaveFileWriter::finish() {
    bool ok = true;
    // Whole frames only: the bytes of a frame a failed write cut off are
    // overwritten by the pad byte or left past the data's end.
    const uint64_t data = static_cast<uint64_t>(frames() * bytesPerFrame());
    if (data % 2 != 0) {
        const uint8_t pad = 0;
        if (file_.writeAt(static_cast<int64_t>(headerSize_ + data), &pad, 1) == 1) {
            padded_ = true;
        } else {
            error_ = file_.lastError();
            ok = false;
        }
    }
    ok = writeHeader() && ok;
    file_.close();
    return ok;
}

} // namespace vh
