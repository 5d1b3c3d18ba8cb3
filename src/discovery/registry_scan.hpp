#pragma once
// The driver list, read from the registry tool's listing of
// HKLM\SOFTWARE\ASIO. The same parser reads the real tool's output on
// Windows and the simulated driver's rendering of it natively.
#include <string_view>
#include <vector>

#include "asio/asio_types.hpp"
#include "discovery/driver_desc.hpp"
#include "support/result.hpp"

namespace vh {

// Registry text form of a class id: 8-4-4-4-12 hexadecimal digits, braces
// optional. Fails with "GUID invalide: <text>" on a wrong shape.
Result<guid> parseGUID(std::string_view text);

// Turns the tool's captured output into the driver list: one record per key
// with a valid, not yet seen CLSID, numbered from 0 without gaps.
std::vector<driverDesc> parseRegistryOutput(std::string_view output);

// Runs the tool and parses what it printed. Never fails: a tool that cannot
// run, or fails without printing, gives the empty list.
std::vector<driverDesc> regDrivers();

} // namespace vh
