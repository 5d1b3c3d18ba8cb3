#pragma once
// Conversion between one sample of a driver's channel buffer and a double on
// the scale -1..+1, by the driver's sample type code.
#include <cstdint>

namespace vh {

enum SampleType : int32_t {
    Int16MSB = 0,
    Int24MSB = 1,
    Int32MSB = 2,
    Int16LSB = 16,
    Int24LSB = 17,
    Int32LSB = 18,
    Float32LSB = 19,
    Float64LSB = 20,
    Int32LSB16 = 24,
    Int32LSB18 = 25,
    Int32LSB20 = 26,
    Int32LSB24 = 27,
};

// The bytes one sample of the code takes; 0 for an unknown code.
int sampleBytes(int32_t code);

// The sample at index of the channel buffer; 0.0 for an unknown code.
double readSample(const void* buffer, int64_t index, int32_t code);
// Clamps to [-1, 0.999999999] and stores by the code; unknown codes store a
// 32-bit zero at byte offset 4 * index, except the one-byte DSD codes (32, 33,
// 40), for which nothing is stored since that word could lie past the buffer.
void writeSample(void* buffer, int64_t index, int32_t code, double value);

// Whole-buffer forms for the samples at indices first .. first + frames - 1,
// with results identical to the per-sample rules: the format is decided once
// per call instead of once per sample.
void readSamples(const void* buffer, int32_t code, double* out, int64_t frames, int64_t first = 0);
void writeSamples(void* buffer, int32_t code, const double* in, int64_t frames, int64_t first = 0);

} // namespace vh
