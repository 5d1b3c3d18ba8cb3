#pragma once
// Records that cross into the driver, with the driver's own memory layout
// on 64-bit Windows.
#include <cstddef>
#include <cstdint>

#include "platform/guid.hpp"

namespace vh {

// One element of the array handed to createBuffers.
struct asioBufferInfo {
    int32_t IsInput = 0;
    int32_t ChannelNum = 0;
    uintptr_t Buffer0 = 0;
    uintptr_t Buffer1 = 0;
};
static_assert(sizeof(asioBufferInfo) == 24 && offsetof(asioBufferInfo, Buffer0) == 8);

// Callback signatures. The driver's 32-bit integers arrive as int32_t;
// on Win64 there is one calling convention, so plain functions serve.
using BufferSwitchFn = void (*)(int32_t index, int32_t directProcess);
using SampleRateDidChangeFn = void (*)(double rate);
using AsioMessageFn = int32_t (*)(int32_t selector, int32_t value, void* message, double* opt);
using BufferSwitchTimeInfoFn = void* (*)(void* timeInfo, int32_t index, int32_t directProcess);

struct asioCallbacks {
    BufferSwitchFn BufferSwitch = nullptr;
    SampleRateDidChangeFn SampleRateDidChange = nullptr;
    AsioMessageFn AsioMessage = nullptr;
    BufferSwitchTimeInfoFn BufferSwitchTimeInfo = nullptr;
};
static_assert(sizeof(asioCallbacks) == 32);

// The time information a driver may hand to bufferSwitchTimeInfo (the part
// the engine reads): four reserved words, then the time info block.
struct asioTimeInfo {
    int32_t reserved[4];
    double speed;
    uint32_t systemTimeHi, systemTimeLo;         // nanoseconds
    uint32_t samplePositionHi, samplePositionLo; // frames
    double sampleRate;
    uint32_t flags;
    char reserved2[12];
};
static_assert(offsetof(asioTimeInfo, samplePositionHi) == 32 &&
              offsetof(asioTimeInfo, flags) == 48);
inline constexpr uint32_t kTimeInfoSamplePositionValid = 0x2;

// Channel description filled by getChannelInfo.
struct asioChannelInfo {
    int32_t channel = 0;
    int32_t isInput = 0;
    int32_t isActive = 0;
    int32_t channelGroup = 0;
    int32_t type = 0;
    char name[32] = {};
};
static_assert(sizeof(asioChannelInfo) == 52 && offsetof(asioChannelInfo, type) == 16);

// Message selectors of asioMessage.
enum AsioSelector : int32_t {
    kAsioSelectorSupported = 1,
    kAsioEngineVersion = 2,
    kAsioResetRequest = 3,
    kAsioBufferSizeChange = 4,
    kAsioResyncRequest = 5,
    kAsioLatenciesChanged = 6,
    kAsioSupportsTimeInfo = 7,
    kAsioSupportsTimeCode = 8,
    kAsioOverload = 15,
};

// ASIOError codes.
enum AsioError : int32_t {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3f4847a0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

} // namespace vh
