#pragma once
// A COM class identifier, laid out like the Windows GUID: what the OS is
// asked to create a driver object by.
#include <cstdint>

namespace vh {

struct guid {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
    bool operator==(const guid&) const = default;
};
static_assert(sizeof(guid) == 16);

} // namespace vh
