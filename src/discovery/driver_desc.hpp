#pragma once
#include <cstdint>
#include <string>

#include "asio/asio_types.hpp"

namespace vh {

// One registered driver: the scan fills ID, Name and CLSID, the probe the rest.
struct driverDesc {
    int64_t ID = 0;
    std::string Name;
    guid CLSID;
    int32_t Inputs = 0;
    int32_t Outputs = 0;
    double SampleRate = 0;
    int32_t MinBuffer = 0;
    int32_t MaxBuffer = 0;
    int32_t PreferredBuffer = 0;
    int32_t Granularity = 0;
    std::string ProbeError;
};

} // namespace vh
