/*
 * Calls a driver through the function table its object points to. Each method fetches its slot,
 * casts it to the signature with the right number of words, passes the object first and narrows
 * the result to 32 bits. create() obtains the object and reset() releases it. The calling methods
 * do not test for an empty DriverObject, so one must be held before they are used.
 */
#include "asio/driver_object.hpp"

#include <cstdio>

#include "platform/platform.hpp"

namespace vh {

namespace {
uintptr_t word(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}
// A driver's 32-bit integer argument, as one machine word.
uintptr_t word(int32_t v) {
    // Going through uint32_t zero-extends: -1 becomes 0x00000000FFFFFFFF, not a word of all ones.
    return static_cast<uintptr_t>(static_cast<uint32_t>(v));
}
// Only the low half counts, because a function returning 32 bits may leave anything in the upper
// half of the register. 0x0000000100000000 reads as 0.
int32_t result32(intptr_t r) {
    return static_cast<int32_t>(static_cast<uint32_t>(r));
}
uintptr_t slotOf(void* object, int n) {
    auto table = *reinterpret_cast<uintptr_t* const*>(object);
    return table[n];
}
} // namespace

DriverObject& DriverObject::operator=(DriverObject&& other) noexcept {
    // Without this test, assigning an object to itself would release the driver and leave the
    // holder empty.
    if (this != &other) {
        reset();
        object_ = other.object_;
        other.object_ = nullptr;
    }
    return *this;
}

Result<DriverObject> DriverObject::create(const guid& clsid) {
    void* object = nullptr;
    int32_t hr = platform::createDriverObject(clsid, &object);
    // A success code with a null object is a failure too; the text then shows that code, such as
    // "CoCreate 0x00000000".
    if (hr < 0 || object == nullptr) {
        char text[32];
        std::snprintf(text, sizeof text, "CoCreate 0x%08X", static_cast<unsigned>(hr));
        return Result<DriverObject>::failure(text);
    }
    // The new holder takes over the reference that creation returned, so no AddRef is made.
    return DriverObject(object);
}

uintptr_t DriverObject::slot(int n) const {
    return slotOf(object_, n);
}

void DriverObject::reset() {
    if (object_ == nullptr) return;
    void* object = object_;
    // Cleared before Release is called, so a reset() reached again during that call finds nothing
    // to release.
    object_ = nullptr;
    reinterpret_cast<DriverFn0>(slotOf(object, SlotRelease))(object);
}

bool DriverObject::init(void* windowHandle) {
    // Here nonzero means success, the reverse of the methods that return an ASIOError.
    return result32(reinterpret_cast<DriverFn1>(slot(SlotInit))(object_, word(windowHandle))) != 0;
}
int32_t DriverObject::start() {
    return result32(reinterpret_cast<DriverFn0>(slot(SlotStart))(object_));
}
int32_t DriverObject::stop() {
    return result32(reinterpret_cast<DriverFn0>(slot(SlotStop))(object_));
}
int32_t DriverObject::getChannels(int32_t* inputs, int32_t* outputs) {
    return result32(
        reinterpret_cast<DriverFn2>(slot(SlotGetChannels))(object_, word(inputs), word(outputs)));
}
int32_t DriverObject::getLatencies(int32_t* input, int32_t* output) {
    return result32(
        reinterpret_cast<DriverFn2>(slot(SlotGetLatencies))(object_, word(input), word(output)));
}
int32_t DriverObject::getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                                    int32_t* granularity) {
    return result32(reinterpret_cast<DriverFn4>(slot(SlotGetBufferSize))(
        object_, word(minimum), word(maximum), word(preferred), word(granularity)));
}
int32_t DriverObject::getSampleRate(double* rate) {
    return result32(reinterpret_cast<DriverFn1>(slot(SlotGetSampleRate))(object_, word(rate)));
}
int32_t DriverObject::getChannelInfo(asioChannelInfo* info) {
    return result32(reinterpret_cast<DriverFn1>(slot(SlotGetChannelInfo))(object_, word(info)));
}
int32_t DriverObject::createBuffers(asioBufferInfo* infos, int32_t count, int32_t frames,
                                    asioCallbacks* callbacks) {
    return result32(reinterpret_cast<DriverFn4>(slot(SlotCreateBuffers))(
        object_, word(infos), word(count), word(frames), word(callbacks)));
}
int32_t DriverObject::disposeBuffers() {
    return result32(reinterpret_cast<DriverFn0>(slot(SlotDisposeBuffers))(object_));
}
int32_t DriverObject::outputReady() {
    return result32(reinterpret_cast<DriverFn0>(slot(SlotOutputReady))(object_));
}

} // namespace vh
