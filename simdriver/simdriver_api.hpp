#pragma once
// What the native engine build asks of the simulated driver that is linked
// into it, in place of COM and the registry. The win64 build reaches the
// same driver as simdriver.dll through CoCreateInstance and reg.exe.
#include <cstdint>
#include <string>

#include "asio/asio_types.hpp"

namespace simdriver {

// Creates a driver object for a configured device's class id, as an
// in-process COM server would: an HRESULT (0x80040154 for an unknown class),
// and *out holding one reference.
int32_t createInstance(const vh::guid& clsid, void** out);

// The configured devices as `reg query HKLM\SOFTWARE\ASIO /s /reg:64` prints
// them (CRLF lines), so the engine's parser reads both builds alike. Empty
// text when no configuration is found.
std::string renderRegistry();

} // namespace simdriver
