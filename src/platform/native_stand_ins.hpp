#pragma once
// What the native build asks in place of COM's in-process servers and the
// Windows registry tool. There is neither on Linux: the program links a
// driver that implements this interface and hands it out through
// nativeStandIns() (the simulated driver does). The win64 build reaches
// real drivers through CoCreateInstance and reg.exe and never uses it.
#include <cstdint>
#include <string>

#include "platform/guid.hpp"

namespace vh::platform {

class NativeStandIns {
  public:
    virtual ~NativeStandIns() = default;
    // Creates a driver object for a class id, as an in-process COM server
    // would: an HRESULT (0x80040154 for an unknown class), and *out holding
    // one reference.
    virtual int32_t createInstance(const guid& clsid, void** out) = 0;
    // The ASIO registry key as `reg query HKLM\SOFTWARE\ASIO /s /reg:64`
    // prints it (CRLF lines), so one parser reads both builds; empty when
    // there is nothing to list. May throw: the scan then finds no driver.
    virtual std::string renderRegistry() = 0;
};

// The linked driver's stand-ins; defined by that driver, not here.
NativeStandIns& nativeStandIns();

} // namespace vh::platform
