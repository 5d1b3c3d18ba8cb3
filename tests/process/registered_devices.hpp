// The simulated devices registered for the engine and process tests
// (tests/engine/registered_devices.conf); configurations written by a test
// use the same names and class ids, so the engine can open them.
#pragma once

#include <string>
#include <vector>

namespace vhtest {

struct RegisteredDevice {
    std::string name, clsid;
};

// In the order of the file; never empty (throws when the file cannot be read).
const std::vector<RegisteredDevice>& registeredDevices();

} // namespace vhtest
