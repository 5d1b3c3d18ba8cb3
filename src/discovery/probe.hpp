#pragma once
// Probing the registered drivers, and the CAPS and LIST payloads.
#include <cstddef>
#include <string>
#include <vector>

#include "discovery/driver_desc.hpp"

namespace vh {

// The registry scan, followed when `probe` is set by probeDriver on every
// entry in list order.
std::vector<driverDesc> enumerate(bool probe);

// Creates the driver object, initialises it, reads channels, rate and buffer
// limits, and releases it again. Never fails: what could not be read stays 0
// and the reason the probe stopped early goes into ProbeError.
void probeDriver(driverDesc& entry);

// The capabilities line for a driver list of `drivers` entries.
std::string capabilitiesLine(size_t drivers);
// CAPS payload: the capabilities line for a fresh scan, without probing.
std::string caps();

// One device list record: "ID,Name,in,out,rate,ASIO,min,max,pref,gran", the
// name percent-encoded, a rate that rounds to 0 or less shown as 48000.
std::string deviceRecord(const driverDesc& entry);
// Records joined by "|"; no drivers give the empty text.
std::string deviceList(const std::vector<driverDesc>& entries);
// LIST payload: a fresh scan, every driver probed.
std::string listDrivers();

} // namespace vh
