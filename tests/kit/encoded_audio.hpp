/*
 * Turns a ramp of integer samples into the bytes of an encoded audio file, held in a string until
 * writeFile puts them on disk. The same AudioSpec has to go through each step: testValues takes
 * the range from it, encode picks the library by its container, and scaleOf gives the factor from
 * those integers to the floats a decoder should return. Samples are interleaved, and both encoders
 * divide the number of values by the channels to get frames.
 */
#pragma once
// Kit sample files made in memory for the tests: WAV and AIFF written by
// libsndfile, FLAC by libFLAC's encoder, from integer sample values whose
// decoded floats are known exactly.
#include <FLAC/stream_encoder.h>
#include <sndfile.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vh::testing {

enum class Container { Wav, Aiff, Flac };

struct AudioSpec {
    Container container;
    int bits; // 16 or 24 (integer PCM); 32 with Wav means 32-bit float
    int channels;
    int rate;
};

// Interleaved integer values of a test signal: a ramp that uses the whole
// range, different in each channel.
inline std::vector<int32_t> testValues(const AudioSpec& s, int frames) {
    std::vector<int32_t> v(static_cast<size_t>(frames * s.channels));
    // Half the range: 32768 for 16 bits, 8388608 for 24. Float files use the 24-bit range too,
    // because a float's significand holds such integers exactly.
    const int64_t full = int64_t{1} << ((s.bits == 32 ? 24 : s.bits) - 1);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < s.channels; ++c) {
            // The modulus keeps x within -full to full - 1. With 16 bits, frame 0 is -32768 in
            // each channel and frame 1 is -24849 in the first, -16930 in the second. The product
            // is 64-bit so that long signals don't overflow.
            int64_t x = (int64_t{i} * 7919 * (c + 1)) % (2 * full) - full;
            v[static_cast<size_t>(i * s.channels + c)] = static_cast<int32_t>(x);
        }
    return v;
}

// A power of two, so scaling adds no rounding: at 16 bits -32768 becomes exactly -1.0 and 32767
// stays just below 1.
inline double scaleOf(const AudioSpec& s) {
    return 1.0 / static_cast<double>(int64_t{1} << ((s.bits == 32 ? 24 : s.bits) - 1));
}

// Stands in for a file: the contents and the current position, which the callbacks below share
// through their user pointer.
struct ByteSink {
    std::string bytes;
    sf_count_t at = 0;
};

inline std::string encodeWithSndfile(const AudioSpec& s, const std::vector<int32_t>& values) {
    ByteSink sink;
    // The callbacks go in the struct's order: length, seek, read, write, tell. They capture
    // nothing, as they must convert to C function pointers.
    SF_VIRTUAL_IO io{
        [](void* u) { return static_cast<sf_count_t>(static_cast<ByteSink*>(u)->bytes.size()); },
        [](sf_count_t off, int whence, void* u) {
            auto* k = static_cast<ByteSink*>(u);
            sf_count_t base = whence == SEEK_CUR   ? k->at
                              : whence == SEEK_END ? static_cast<sf_count_t>(k->bytes.size())
                                                   : 0;
            k->at = base + off;
            return k->at;
        },
        [](void* out, sf_count_t n, void* u) {
            auto* k = static_cast<ByteSink*>(u);
            sf_count_t left = static_cast<sf_count_t>(k->bytes.size()) - k->at;
            if (n > left) n = left;
            std::memcpy(out, k->bytes.data() + k->at, static_cast<size_t>(n));
            k->at += n;
            return n;
        },
        [](const void* in, sf_count_t n, void* u) {
            auto* k = static_cast<ByteSink*>(u);
            // Grows only when the write passes the end. The library seeks back to rewrite its
            // header, and those bytes must replace the old ones, not be appended.
            if (static_cast<size_t>(k->at + n) > k->bytes.size())
                k->bytes.resize(static_cast<size_t>(k->at + n));
            std::memcpy(k->bytes.data() + k->at, in, static_cast<size_t>(n));
            k->at += n;
            return n;
        },
        [](void* u) { return static_cast<ByteSink*>(u)->at; }};
    SF_INFO info{};
    info.channels = s.channels;
    info.samplerate = s.rate;
    int major = s.container == Container::Aiff ? SF_FORMAT_AIFF : SF_FORMAT_WAV;
    int minor = s.bits == 16 ? SF_FORMAT_PCM_16 : s.bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT;
    info.format = major | minor;
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    // A format the library refuses gives an empty string.
    if (f == nullptr) return {};
    if (s.bits == 32) {
        std::vector<float> fl(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            fl[i] = static_cast<float>(values[i] * scaleOf(s));
        sf_writef_float(f, fl.data(), static_cast<sf_count_t>(values.size()) / s.channels);
    } else {
        // Left-justified in 32 bits, the form sf_writef_int takes.
        std::vector<int> shifted(values.size());
        // Shifted as unsigned so that negative values keep their bit pattern: at 16 bits, -1
        // becomes 0xFFFF0000.
        for (size_t i = 0; i < values.size(); ++i)
            shifted[i] = static_cast<int>(static_cast<uint32_t>(values[i]) << (32 - s.bits));
        sf_writef_int(f, shifted.data(), static_cast<sf_count_t>(values.size()) / s.channels);
    }
    // Closing writes the final header through the callbacks, so the bytes are complete only after
    // it.
    sf_close(f);
    return sink.bytes;
}

inline std::string encodeWithFlac(const AudioSpec& s, const std::vector<int32_t>& values) {
    std::string out;
    FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, static_cast<unsigned>(s.channels));
    FLAC__stream_encoder_set_bits_per_sample(e, static_cast<unsigned>(s.bits));
    FLAC__stream_encoder_set_sample_rate(e, static_cast<unsigned>(s.rate));
    FLAC__stream_encoder_set_compression_level(e, 5);
    auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t,
                    uint32_t, void* u) {
        static_cast<std::string*>(u)->append(reinterpret_cast<const char*>(buffer), bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    // No seek callback is given: output is only appended, and the encoder cannot go back to fill
    // in the totals in the stream header.
    FLAC__stream_encoder_init_stream(e, write, nullptr, nullptr, nullptr, &out);
    // Unlike libsndfile's int form, this takes right-justified values, so they go in unshifted.
    FLAC__stream_encoder_process_interleaved(e, values.data(),
                                             static_cast<uint32_t>(values.size()) / s.channels);
    // Flushes the last, partly filled block into out; without it the end of the signal would be
    // lost.
    FLAC__stream_encoder_finish(e);
    FLAC__stream_encoder_delete(e);
    return out;
}

inline std::string encode(const AudioSpec& s, const std::vector<int32_t>& values) {
    return s.container == Container::Flac ? encodeWithFlac(s, values)
                                          : encodeWithSndfile(s, values);
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps Windows from expanding bytes that look like line feeds.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace vh::testing
