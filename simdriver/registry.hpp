#pragma once
#include <string>

#include "config.hpp"

namespace simdriver {

// The registered devices and raw keys of a configuration as the registry
// tool lists HKLM\SOFTWARE\ASIO recursively; empty when nothing is there.
std::string renderRegistry(const Config& config);

// UTF-8 text in code page 437, as Wine's console tools print it; characters
// the code page lacks become '?'.
std::string toOemCodePage(const std::string& utf8);

} // namespace simdriver
