#pragma once
// Shared pieces of the latency programs: the engine on the simulated driver,
// and the driver's call log read as it grows, so that every callback gets
// the moment it began, on the same monotonic clock as the parent's reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.hpp"
#include "wav_files.hpp"

namespace vhlat {

using Clock = std::chrono::steady_clock;

// The run's files go to the test data folder (a Unix path; the driver
// converts it under Wine); hostPath makes one this process can open.
using vhtest::dataDir;
using vhtest::hostPath;

// The engine child with a configuration holding the test device
// "EngTest Drums" (tests/engine/registered_devices.conf; under Wine it must
// be registered) with `settings` added, and the call log at logPath.
struct EngineOnDriver {
    EngineOnDriver(const std::string& settings, const std::string& logPath);
    std::unique_ptr<vhtest::EngineProcess> engine;
    std::string device; // START's device index
    std::string request(const std::string& command, const std::vector<std::string>& args = {});
};

// Reads the call log as the driver appends to it and notes when each
// callback line (">bufferSwitch buffer=N") and each outputReady line of
// buffer N appeared. It polls without pause while `busy()` says so and
// sleeps a millisecond otherwise.
class LogTail {
  public:
    LogTail(const std::string& path, std::function<bool(int64_t lastBuffer)> busy);
    ~LogTail();
    void stop();
    // Times by buffer number (from 1); a default time_point when not seen.
    Clock::time_point callbackAt(int64_t buffer);
    Clock::time_point outputReadyAt(int64_t buffer);
    // The moment buffer n's callback was due on the driver's period grid:
    // real-time pacing calls back at start + n x period. The start is taken
    // as the smallest (seen - n x period) over every callback seen, which
    // leaves out this process's own delay in reading the log.
    Clock::time_point scheduledAt(int64_t buffer, double periodNanos);
    // Median time of one poll of the file while busy, in microseconds.
    double pollMicros();
    // Whether the polling thread runs with real-time priority.
    bool realTime() const { return realTime_; }

  private:
    void run();
    std::string path_;
    std::function<bool(int64_t)> busy_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> last_{0};
    std::atomic<bool> realTime_{false};
    std::mutex mu_;
    std::vector<Clock::time_point> callbacks_, outputs_;
    std::vector<double> polls_;
    std::thread thread_;
};

// "p50 ... p99 ... max ..." of a list of microsecond figures.
std::string summary(std::vector<double> us);

} // namespace vhlat
