#pragma once
// The device's side of the channel sample formats: what its converters put
// into input buffers and read back from output buffers. Written apart from
// the engine's codec on purpose, so each checks the other in tests.
//
// Integer formats of n bits map the value v to round(v * 2^(n-1)), clamped
// to the format's range, and back as c / 2^(n-1): every value a file or a
// signal holds on the n-bit grid arrives exactly, and every code a host
// writes is captured exactly.
#include <cstdint>

namespace simdriver {

// Bytes of one sample, or 0 for a code this device does not know.
int32_t sampleBytes(int32_t type);

// Bytes per frame the driver allocates for a buffer of this type: the
// sample size, or 8 for unknown codes so a host writing any element width
// up to a double stays inside the buffer.
int32_t storageBytes(int32_t type);

// Whole-buffer conversions. Unknown codes write zero bytes and read 0.0.
void encodeSamples(void* buffer, int32_t type, const double* in, int64_t frames);
void decodeSamples(const void* buffer, int32_t type, double* out, int64_t frames);

// One sample at a frame index.
void encodeSample(void* buffer, int64_t index, int32_t type, double value);
double decodeSample(const void* buffer, int64_t index, int32_t type);

} // namespace simdriver
