#include "discovery/probe.hpp"

#include "asio/driver_object.hpp"
#include "discovery/registry_scan.hpp"
#include "engine_version.hpp"
#include "platform/platform.hpp"
#include "protocol/fields.hpp"
#include "support/rounding.hpp"

namespace vh {

std::vector<driverDesc> enumerate(bool probe) {
    std::vector<driverDesc> list = regDrivers();
    if (probe) {
        for (driverDesc& entry : list) probeDriver(entry);
    }
    return list;
}

void probeDriver(driverDesc& entry) {
    Result<DriverObject> created = DriverObject::create(entry.CLSID);
    if (!created.ok()) {
        entry.ProbeError = created.error();
        return;
    }
    // From here the object is released exactly once, by this owner, on every
    // way out; a fault raised inside a query included.
    DriverObject driver = std::move(created.value());

    if (!driver.init(platform::consoleWindow())) {
        entry.ProbeError = "init failed";
        return;
    }

    // The queries are independent: one failing does not stop the others,
    // and each field keeps its zero unless its query succeeded.
    int32_t inputs = 0, outputs = 0;
    if (driver.getChannels(&inputs, &outputs) == 0) {
        entry.Inputs = inputs;
        entry.Outputs = outputs;
    }
    double rate = 0;
    if (driver.getSampleRate(&rate) == 0 && rate > 0) entry.SampleRate = rate;
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    if (driver.getBufferSize(&minimum, &maximum, &preferred, &granularity) == 0) {
        entry.MinBuffer = minimum;
        entry.MaxBuffer = maximum;
        entry.PreferredBuffer = preferred;
        entry.Granularity = granularity;
    }
}

std::string capabilitiesLine(size_t drivers) {
    return std::string("version=") + kEngineVersion +
           ";nativeAsio=1;portaudio=0;platform=win32;arch=x64;protocol=2;asioDrivers=" +
           std::to_string(drivers);
}

std::string caps() {
    return capabilitiesLine(enumerate(false).size());
}

std::string deviceRecord(const driverDesc& entry) {
    int64_t rate = roundToInt64(entry.SampleRate);
    if (rate <= 0) rate = 48000;
    std::string record;
    record.reserve(64 + entry.Name.size() * 3);
    record += std::to_string(entry.ID);
    record += ',';
    // Encoded, so that a comma or "|" in a name cannot split the record.
    record += percentEncode(entry.Name);
    for (int64_t v : {int64_t{entry.Inputs}, int64_t{entry.Outputs}, rate}) {
        record += ',';
        record += std::to_string(v);
    }
    record += ",ASIO";
    for (int32_t v : {entry.MinBuffer, entry.MaxBuffer, entry.PreferredBuffer, entry.Granularity}) {
        record += ',';
        record += std::to_string(v);
    }
    return record;
}

std::string deviceList(const std::vector<driverDesc>& entries) {
    std::string list;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) list += '|';
        list += deviceRecord(entries[i]);
    }
    return list;
}

std::string listDrivers() {
    return deviceList(enumerate(true));
}

} // namespace vh
