/*
 * Parses the test devices out of a configuration file on the first successful call and gives later
 * callers the same list.
 */
#include "registered_devices.hpp"

#include <fstream>
#include <stdexcept>

#include "wav_files.hpp"

namespace vhtest {

namespace {
std::string valueOf(const std::string& line) {
    // With no '=' in the line, npos + 1 wraps to 0 and the whole line is kept.
    std::string v = line.substr(line.find('=') + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
    return v;
}

std::string configPath() {
    return hostPath(std::string(ENGINE_SOURCE_DIR) + "/tests/engine/registered_devices.conf");
}
} // namespace

const std::vector<RegisteredDevice>& registeredDevices() {
    // If the lambda throws, the static stays uninitialised and the next call reads the file again.
    static const std::vector<RegisteredDevice> devices = [] {
        std::ifstream in(configPath());
        std::vector<RegisteredDevice> list;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("[device]", 0) == 0) list.emplace_back();
            // Before the first [device] there is no entry for back() to refer to.
            if (list.empty()) continue;
            if (line.rfind("name", 0) == 0) list.back().name = valueOf(line);
            if (line.rfind("clsid", 0) == 0) list.back().clsid = valueOf(line);
        }
        // A file that fails to open gives no lines, so it ends here as an empty list.
        if (list.empty() || list.front().name.empty() || list.front().clsid.empty())
            throw std::runtime_error("no registered test device in " + configPath());
        return list;
    }();
    return devices;
}

} // namespace vhtest
