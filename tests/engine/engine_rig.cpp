/*
 * Builds driver configurations for engine tests, starts an engine record on a chosen device and
 * picks facts out of the driver's call log and of state lines. A device is known by its position
 * in the list loaded from the conf file: that position selects its settings in rigConfig, its
 * cached scan index and the device to start. A test makes the configuration text first, constructs
 * a rig from it, calls start, then hands the log to the free functions, which keep no state.
 */
#include "engine_rig.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "config.hpp"
#include "discovery/probe.hpp"

namespace vh::enginetest {

const std::vector<RigDevice>& rigDevices() {
    // Loaded on the first call and kept for the process. A load that throws leaves the static
    // uninitialised, so the next call tries again.
    static const std::vector<RigDevice> devices = [] {
        const std::string path =
            std::string(ENGINE_SOURCE_DIR) + "/tests/engine/registered_devices.conf";
        Result<simdriver::Config> config = simdriver::loadConfigFile(path);
        if (!config.ok()) throw std::runtime_error(config.error());
        std::vector<RigDevice> list;
        for (const simdriver::DeviceConfig& d : config.value().devices)
            list.push_back({d.name, d.clsidText});
        return list;
    }();
    return devices;
}

namespace {
const char* const kCommonLines[] = {
    "inputs = 2",        "outputs = 2",           "sample_rate = 48000",     "buffer_min = 32",
    "buffer_max = 2048", "buffer_preferred = 64", "buffer_granularity = -1", "pacing = realtime",
    "log = ${LOG}"};

std::string keyOf(const std::string& line) {
    size_t eq = line.find('=');
    // Without '=' eq is npos and the whole line is the key. Only trailing spaces go: "inputs = 2"
    // gives "inputs", but a leading space would stay and prevent a match.
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    return key;
}
} // namespace

std::string rigConfig(const std::vector<std::string>& settings) {
    std::string text;
    const auto& devices = rigDevices();
    for (size_t i = 0; i < devices.size(); ++i) {
        std::vector<std::string> own;
        if (i < settings.size()) {
            const std::string& s = settings[i];
            size_t from = 0;
            while (from < s.size()) {
                size_t lf = s.find('\n', from);
                if (lf == std::string::npos) lf = s.size();
                // Empty lines are dropped: "a\n\nb" yields "a" and "b".
                if (lf > from) own.push_back(s.substr(from, lf - from));
                from = lf + 1;
            }
        }
        text += "[device]\nname = " + devices[i].name + "\nclsid = " + devices[i].clsid + "\n";
        for (const char* common : kCommonLines) {
            bool replaced = false;
            // Compared by key alone, so "inputs = 4" displaces the common "inputs = 2" instead of
            // leaving both in the section.
            for (const std::string& line : own) replaced |= keyOf(line) == keyOf(common);
            if (!replaced) text += std::string(common) + "\n";
        }
        for (const std::string& line : own) text += line + "\n";
        text += "\n";
    }
    return text;
}

int64_t scanIndex(const std::string& name) {
    for (const driverDesc& d : enumerate(false))
        if (d.Name == name) return d.ID;
    return -1;
}

// Members initialise in declaration order, so the configuration scope and the capture are in place
// before the host is made.
EngineRig::EngineRig(const std::string& config) : scope_(config), host_(newHost()) {}

EngineRig::~EngineRig() {
    // The stop sequence runs with the capture still in place, so the last
    // event lines land there too.
    host_.reset();
}

Status EngineRig::start(size_t device, StartRequest request) {
    // The registry does not change during a test; under Wine each scan
    // runs reg.exe, so it is done once per device.
    int64_t& index = indexes_.at(device);
    // A name that was not found leaves -1 here, so the next start scans again.
    if (index < 0) index = scanIndex(rigDevices().at(device).name);
    if (index < 0) {
        std::string message = "device ";
        message += rigDevices().at(device).name;
        message += " is not registered";
        return Status::failure(std::move(message));
    }
    request.device = index;
    Status status = host_->start(request);
    if (!status.ok() && status.error() == "Aucun driver ASIO x64 installé") {
        // Under Wine a registry scan has, rarely, come back empty although
        // the devices were registered (reg.exe's output through a pipe). The
        // engine's behaviour is what these tests are about: say so, and try
        // once more.
        std::fprintf(stderr, "note: the registry scan found no driver; START repeated\n");
        status = host_->start(request);
    }
    if (status.ok()) host_->beginEvents();
    return status;
}

std::string startFailure(EngineRig& rig, size_t device, StartRequest request) {
    Status status = rig.start(device, request);
    return status.ok() ? std::string() : status.error();
}

std::vector<int64_t> objects(const std::vector<simtest::LogEntry>& log) {
    return simtest::createdObjects(log);
}

int releasesAfterInit(const std::vector<simtest::LogEntry>& log, int64_t object) {
    bool initSeen = false;
    int n = 0;
    for (const simtest::LogEntry& e : log) {
        if (e.object != object) continue;
        if (e.call == "init") initSeen = true;
        // Counting starts at init: Release, init, Release, Release gives 2, and an object without
        // init gives 0.
        if (initSeen && e.call == "Release") ++n;
    }
    return n;
}

std::string createdChannels(const std::vector<simtest::LogEntry>& log, int64_t object) {
    for (const simtest::LogEntry& e : log) {
        // Results are logged as text, hence "0"; the first successful call decides.
        if (e.object != object || e.call != "createBuffers" || e.result != "0") continue;
        return e.arg("channels");
    }
    return {};
}

std::string stateValue(const std::string& state, const std::string& key) {
    const std::string probe = key + "=";
    size_t from = 0;
    while (from <= state.size()) {
        size_t end = state.find(';', from);
        if (end == std::string::npos) end = state.size();
        // Compared at the start of a field only, so a key never matches the tail of a longer one.
        // For "running=1;frames=64" and key "frames", from is 10 and end 19, which leaves the two
        // characters "64".
        if (state.compare(from, probe.size(), probe) == 0)
            return state.substr(from + probe.size(), end - from - probe.size());
        from = end + 1;
    }
    // A marker rather than an empty string, so a missing key differs from an empty value and shows
    // up in the assertion.
    return "<missing " + key + ">";
}

} // namespace vh::enginetest
