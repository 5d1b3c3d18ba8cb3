#pragma once
// The in-process server around the devices: the driver objects' function
// table, the class factory, and the count of live objects and server locks
// that decides whether the DLL may be unloaded.
#include <cstdint>

#include "asio/asio_types.hpp"

namespace simdriver {

// HRESULTs the server returns.
inline constexpr int32_t kS_OK = 0;
inline constexpr int32_t kS_FALSE = 1;
inline constexpr int32_t kE_NOINTERFACE = static_cast<int32_t>(0x80004002u);
inline constexpr int32_t kE_POINTER = static_cast<int32_t>(0x80004003u);
inline constexpr int32_t kE_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t kE_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
inline constexpr int32_t kE_INVALIDARG = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t kCLASS_E_NOAGGREGATION = static_cast<int32_t>(0x80040110u);
inline constexpr int32_t kCLASS_E_CLASSNOTAVAILABLE = static_cast<int32_t>(0x80040111u);
inline constexpr int32_t kREGDB_E_CLASSNOTREG = static_cast<int32_t>(0x80040154u);

inline constexpr vh::guid kIID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr vh::guid kIID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The 24 slots every driver object's first word points to.
const uintptr_t* deviceSlotTable();

// Live driver objects and class factories.
void objectCreated();
void objectDestroyed();
int64_t liveObjects();

// DllGetClassObject: reads the configuration afresh and hands out a class
// factory for a configured device. CLASS_E_CLASSNOTAVAILABLE for a class id
// the configuration lacks.
int32_t getClassObject(const vh::guid& clsid, const vh::guid& iid, void** out);

// DllCanUnloadNow: S_OK when no object, factory or server lock is alive.
int32_t canUnloadNow();

} // namespace simdriver
