/*
 * Loads a sample file whole into memory and decodes it to interleaved float frames. The content,
 * not the file name, picks the decoder: libFLAC for FLAC streams, libsndfile for the rest. Both
 * read through the same MemoryStream callbacks and hold the result to the same terms: one or two
 * channels, a positive sample rate, and as many frames as the header announces. A file that breaks
 * off early therefore fails instead of giving a shortened clip.
 */
#include "kit/sample_decoder.hpp"

#include <FLAC/stream_decoder.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.hpp"

namespace vh::kit {
namespace {

Result<waveClip> fail(const std::string& name, const std::string& why) {
    return Result<waveClip>::failure("cannot read kit sample " + name + ": " + why);
}

// --- libsndfile over a memory buffer ----------------------------------------

struct MemoryStream {
    // Borrowed, not owned: the caller's bytes must outlive the decoding.
    const unsigned char* bytes;
    sf_count_t size;
    // Stays within 0 to size; memSeek and memRead both keep it there, and the copy in memRead
    // relies on it.
    sf_count_t at = 0;
};

sf_count_t memLength(void* user) {
    return static_cast<MemoryStream*>(user)->size;
}

// A whence other than current or end counts from the start. With size 100, -4 from the end lands
// on 96. A target outside the data returns -1 and leaves the position unmoved.
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
    sf_count_t to = base + offset;
    if (to < 0 || to > m->size) return -1;
    m->at = to;
    return m->at;
}

sf_count_t memRead(void* out, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    // Reads are cut short at the end: at 96 of 100, a request for 10 gives 4 and the next gives 0.
    sf_count_t n = std::max<sf_count_t>(0, std::min(count, m->size - m->at));
    std::memcpy(out, m->bytes + m->at, static_cast<size_t>(n));
    m->at += n;
    return n;
}

// Fills the write slot of SF_VIRTUAL_IO. The file is opened for reading, so there is nothing to
// store.
sf_count_t memWrite(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t memTell(void* user) {
    return static_cast<MemoryStream*>(user)->at;
}

Result<waveClip> decodeWithSndfile(const std::string& name, const unsigned char* bytes,
                                   size_t size) {
    MemoryStream stream{bytes, static_cast<sf_count_t>(size)};
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &stream);
    // No handle exists after a failed open; libsndfile reports that error through a null one.
    if (file == nullptr) return fail(name, sf_strerror(nullptr));
    // Closes the file on each return below. It is declared after stream, so the close happens
    // while the stream still exists.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
    if (info.channels < 1 || info.channels > 2)
        return fail(name, std::to_string(info.channels) + " channels (1 or 2 are played)");
    if (info.samplerate <= 0) return fail(name, "no sample rate");
    // Integer samples become floats in [-1, 1) exactly, as the WAV loader
    // scales them; float files are kept as they are.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    waveClip clip;
    clip.Channels = info.channels;
    clip.SampleRate = info.samplerate;
    // Read in pieces: the frame count comes from the header, which the
    // memory taken must not trust.
    constexpr sf_count_t kPiece = 1 << 16;
    sf_count_t total = 0;
    for (;;) {
        const size_t at = clip.Data.size();
        // Room for a full piece is made first and cut back to what arrived. Counts from libsndfile
        // are frames, so a stereo piece of 65536 frames needs 131072 floats. The vector thus grows
        // with the data delivered.
        clip.Data.resize(at + static_cast<size_t>(kPiece * info.channels));
        const sf_count_t got = sf_readf_float(file, clip.Data.data() + at, kPiece);
        clip.Data.resize(at + static_cast<size_t>(std::max<sf_count_t>(got, 0) * info.channels));
        if (got <= 0) break;
        total += got;
    }
    // The loop ends the same way on end of data and on failure; only the error state tells them
    // apart.
    if (sf_error(file) != SF_ERR_NO_ERROR) return fail(name, sf_strerror(file));
    if (total != info.frames) return fail(name, "unexpected end of data");
    clip.Data.shrink_to_fit();
    return clip;
}

// --- libFLAC over a memory buffer -------------------------------------------

struct FlacState {
    MemoryStream stream;
    waveClip clip;
    // Zero until the stream information has arrived, so flacWrite turns away a frame that comes
    // before it.
    unsigned bits = 0;
    uint64_t frames = 0; // as the header gives it; 0 when unknown
    // Empty while all is well. Any text here fails the decode, even where libFLAC itself finds its
    // way back into the stream and goes on.
    std::string error;
};

FLAC__StreamDecoderReadStatus flacRead(const FLAC__StreamDecoder*, FLAC__byte out[], size_t* count,
                                       void* user) {
    auto* s = static_cast<FlacState*>(user);
    // Passed on, a zero request would yield zero bytes and be mistaken for the end of the stream.
    if (*count == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    sf_count_t n = memRead(out, static_cast<sf_count_t>(*count), &s->stream);
    *count = static_cast<size_t>(n);
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus flacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* user) {
    auto* s = static_cast<FlacState*>(user);
    const unsigned channels = frame->header.channels;
    const unsigned bits = frame->header.bits_per_sample;
    // The clip has one channel count and one scale, so a frame that differs cannot be appended.
    // The limits on bits also protect the shift below, where zero would wrap the shift count.
    if (channels != static_cast<unsigned>(s->clip.Channels) || bits != s->bits || bits == 0 ||
        bits > 32) {
        s->error = "the format changes inside the stream";
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // The same scale as integer WAV samples: full scale is 2^(bits-1).
    const double scale = 1.0 / static_cast<double>(int64_t{1} << (bits - 1));
    const unsigned n = frame->header.blocksize;
    auto& data = s->clip.Data;
    // libFLAC delivers one array per channel, and the loop weaves them together: left 0, right 0,
    // left 1, right 1. At 16 bits the scale is 1/32768, so 16384 becomes 0.5 and -32768 becomes
    // -1.
    size_t at = data.size();
    data.resize(at + size_t{n} * channels);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned c = 0; c < channels; ++c)
            data[at++] = static_cast<float>(buffer[c][i] * scale);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flacMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* meta, void* user) {
    auto* s = static_cast<FlacState*>(user);
    if (meta->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& info = meta->data.stream_info;
    s->clip.Channels = info.channels;
    s->clip.SampleRate = info.sample_rate;
    s->bits = info.bits_per_sample;
    // The header's length is trusted for the reserve only as far as the
    // file's size makes it plausible (FLAC rarely packs better than 8 to 1).
    const uint64_t frames = info.total_samples;
    s->frames = frames;
    // A stream of 1000 bytes may reserve up to 8000 samples, which is 4000 stereo frames. A longer
    // claim only skips the reserve; flacWrite then grows the data as frames arrive.
    if (frames > 0 && frames * info.channels <= uint64_t{8} * s->stream.size)
        s->clip.Data.reserve(static_cast<size_t>(frames) * info.channels);
}

void flacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user) {
    auto* s = static_cast<FlacState*>(user);
    // Keeps the first error, as later ones may merely follow from it.
    if (s->error.empty()) s->error = FLAC__StreamDecoderErrorStatusString[status];
}

Result<waveClip> decodeWithFlac(const std::string& name, const unsigned char* bytes, size_t size) {
    std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder*)> decoder(
        FLAC__stream_decoder_new(), FLAC__stream_decoder_delete);
    if (!decoder) return fail(name, "out of memory");
    // Has to come before the init call, since libFLAC accepts settings only on an uninitialised
    // decoder. The outcome shows when finish is called.
    FLAC__stream_decoder_set_md5_checking(decoder.get(), true);
    FlacState state{{bytes, static_cast<sf_count_t>(size)}, {}, 0, 0, {}};
    auto init =
        FLAC__stream_decoder_init_stream(decoder.get(), flacRead, nullptr, nullptr, nullptr,
                                         nullptr, flacWrite, flacMetadata, flacError, &state);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return fail(name, FLAC__StreamDecoderInitStatusString[init]);
    bool ok = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
    // Checked before ok: the callbacks' text is more specific than the decoder state, and
    // processing can return true although flacError was called.
    if (!state.error.empty()) return fail(name, "FLAC: " + state.error);
    if (!ok) {
        auto st = FLAC__stream_decoder_get_state(decoder.get());
        return fail(name, std::string("FLAC: ") + FLAC__StreamDecoderStateString[st]);
    }
    if (!FLAC__stream_decoder_finish(decoder.get()))
        return fail(name, "FLAC: the decoded audio does not match its MD5 signature");
    if (state.clip.Channels < 1 || state.clip.Channels > 2)
        return fail(name, std::to_string(state.clip.Channels) + " channels (1 or 2 are played)");
    if (state.clip.SampleRate <= 0) return fail(name, "no sample rate");
    // A header may leave the length unknown as 0, and then there is nothing to compare with.
    if (state.frames != 0 && static_cast<uint64_t>(state.clip.Frames()) != state.frames)
        return fail(name, "unexpected end of data");
    // The clip is a member of state, so a plain return would copy its samples.
    return std::move(state.clip);
}

bool isFlac(const unsigned char* bytes, size_t size) {
    if (size >= 4 && std::memcmp(bytes, "fLaC", 4) == 0) return true;
    // An ID3v2 tag before the stream: its size is four 7-bit bytes.
    if (size >= 14 && std::memcmp(bytes, "ID3", 3) == 0) {
        // Ten is the tag's own header. Size bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the marker
        // is looked for at byte 267 and the file needs at least 271 bytes.
        size_t tag = 10 + ((size_t{bytes[6]} & 0x7f) << 21 | (size_t{bytes[7]} & 0x7f) << 14 |
                           (size_t{bytes[8]} & 0x7f) << 7 | (size_t{bytes[9]} & 0x7f));
        return size >= tag + 4 && std::memcmp(bytes + tag, "fLaC", 4) == 0;
    }
    return false;
}

} // namespace

// The name serves the error messages only; nothing is opened here.
Result<waveClip> decodeSampleBytes(const std::string& name, const unsigned char* bytes,
                                   size_t size) {
    if (size == 0) return fail(name, "empty file");
    if (isFlac(bytes, size)) return decodeWithFlac(name, bytes, size);
    return decodeWithSndfile(name, bytes, size);
}

Result<waveClip> decodeSample(const std::string& path) {
    platform::InputFile file;
    std::string err = file.open(path);
    if (!err.empty()) return fail(path, err);
    std::vector<unsigned char> bytes;
    constexpr size_t kPiece = 1 << 16;
    for (;;) {
        size_t at = bytes.size();
        bytes.resize(at + kPiece);
        long n = file.read(bytes.data() + at, kPiece);
        // Must come before the resize below, which would turn a negative count into a huge size.
        if (n < 0) return fail(path, file.lastError());
        bytes.resize(at + static_cast<size_t>(n));
        if (n == 0) break;
    }
    return decodeSampleBytes(path, bytes.data(), bytes.size());
}

} // namespace vh::kit
