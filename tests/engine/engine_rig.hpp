#pragma once
// The engine record opened on the simulated driver the way START does it:
// the devices of registered_devices.conf (in the registry under Wine,
// rendered from the configuration natively), one configuration per test, and
// the driver's call log to check what the engine called.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/host.hpp"
#include "reporting/stdout_capture.hpp"
#include "simdriver/sim_support.hpp"

namespace vh::enginetest {

struct RigDevice {
    std::string name;
    std::string clsid;
};
// The devices of tests/engine/registered_devices.conf, in file order.
const std::vector<RigDevice>& rigDevices();

// A configuration that lists every rig device, each with the common lines
// (2 Int32LSB inputs and outputs, 48 kHz, sizes 32 to 2048 doubling from 32
// with 64 preferred, real-time pacing, the test's call log) and settings[i]
// for device i: "key = value" lines that replace a common line of the same
// key or add to them.
std::string rigConfig(const std::vector<std::string>& settings = {});

// The position of a device in the engine's own registry scan (the START
// device index), or -1.
int64_t scanIndex(const std::string& name);

// One engine record for one test, made by newHost so that the driver's
// callbacks find it. Event lines go into a capture instead of the console.
class EngineRig {
  public:
    // config: the text of the configuration (see rigConfig).
    explicit EngineRig(const std::string& config);
    ~EngineRig();

    host& h() { return *host_; }
    vhtest::StdoutCapture& out() { return capture_; }

    // START for rig device `device` (by position in rigDevices()) with the
    // request's other fields.
    Status start(size_t device, StartRequest request = {});
    std::vector<simtest::LogEntry> log() const { return simtest::readLog(scope_.logPath()); }

  private:
    simtest::ConfigScope scope_;
    vhtest::StdoutCapture capture_;
    std::unique_ptr<host> host_;
    std::vector<int64_t> indexes_ = std::vector<int64_t>(rigDevices().size(), -1);
};

// START's message, or "" when it succeeded: assertions then show why.
std::string startFailure(EngineRig& rig, size_t device, StartRequest request = {});

// Object ids of the driver objects created, in order.
std::vector<int64_t> objects(const std::vector<simtest::LogEntry>& log);
// Release calls on an object made after its init call (the engine's own, not
// those of the object's creation).
int releasesAfterInit(const std::vector<simtest::LogEntry>& log, int64_t object);
// The channel list the driver's createBuffers logged ("in0,in1,out0"), empty
// without a successful call.
std::string createdChannels(const std::vector<simtest::LogEntry>& log, int64_t object);

// Waits until pred() holds, polling; false after the timeout.
template <typename Pred> bool eventually(Pred pred, int timeoutMs = 10000);

// The value of key in a state line ("running=1;...").
std::string stateValue(const std::string& state, const std::string& key);

} // namespace vh::enginetest

#include <chrono>
#include <thread>

template <typename Pred> bool vh::enginetest::eventually(Pred pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
