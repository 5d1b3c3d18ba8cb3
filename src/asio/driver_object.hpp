#pragma once
// The outside driver object, reached through its function table: slot N is
// entry N of the table the object's first word points to; the object goes
// first, each argument is one machine word, results are read as 32 bits.
#include <cstdint>

#include "asio/asio_types.hpp"
#include "support/result.hpp"

namespace vh {

enum DriverSlot : int {
    SlotQueryInterface = 0,
    SlotAddRef = 1,
    SlotRelease = 2,
    SlotInit = 3,
    SlotGetDriverName = 4,
    SlotGetDriverVersion = 5,
    SlotGetErrorMessage = 6,
    SlotStart = 7,
    SlotStop = 8,
    SlotGetChannels = 9,
    SlotGetLatencies = 10,
    SlotGetBufferSize = 11,
    SlotCanSampleRate = 12,
    SlotGetSampleRate = 13,
    SlotSetSampleRate = 14,
    SlotGetClockSources = 15,
    SlotSetClockSource = 16,
    SlotGetSamplePosition = 17,
    SlotGetChannelInfo = 18,
    SlotCreateBuffers = 19,
    SlotDisposeBuffers = 20,
    SlotControlPanel = 21,
    SlotFuture = 22,
    SlotOutputReady = 23,
    DriverSlotCount = 24,
};

// Machine-word slot signatures. A driver implementing the slots with its
// usual typed signatures is call-compatible with these on x64.
using DriverFn0 = intptr_t (*)(void* self);
using DriverFn1 = intptr_t (*)(void* self, uintptr_t a);
using DriverFn2 = intptr_t (*)(void* self, uintptr_t a, uintptr_t b);
using DriverFn4 = intptr_t (*)(void* self, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);

// Owns one reference to a driver object and releases it exactly once:
// on reset() or destruction, whichever comes first.
class DriverObject {
  public:
    DriverObject() = default;
    explicit DriverObject(void* object) : object_(object) {}
    DriverObject(DriverObject&& other) noexcept : object_(other.object_) {
        other.object_ = nullptr;
    }
    DriverObject& operator=(DriverObject&& other) noexcept;
    DriverObject(const DriverObject&) = delete;
    DriverObject& operator=(const DriverObject&) = delete;
    ~DriverObject() { reset(); }

    // CoCreateInstance with the class id as interface id; "CoCreate 0x%08X"
    // unless the HRESULT is not negative and the object not null.
    static Result<DriverObject> create(const guid& clsid);

    explicit operator bool() const { return object_ != nullptr; }
    void* get() const { return object_; }
    void reset(); // Release, once

    // The calls the engine makes; ASIOError results succeed only as 0.
    bool init(void* windowHandle);
    int32_t start();
    int32_t stop();
    int32_t getChannels(int32_t* inputs, int32_t* outputs);
    int32_t getLatencies(int32_t* input, int32_t* output);
    int32_t getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity);
    int32_t getSampleRate(double* rate);
    int32_t getChannelInfo(asioChannelInfo* info);
    int32_t createBuffers(asioBufferInfo* infos, int32_t count, int32_t frames,
                          asioCallbacks* callbacks);
    int32_t disposeBuffers();
    int32_t outputReady();

  private:
    uintptr_t slot(int n) const;
    void* object_ = nullptr;
};

} // namespace vh
