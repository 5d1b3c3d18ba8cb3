#pragma once
// What a device changed about itself while it ran (a new buffer size or
// rate after it announced one, new latencies, the one-shot messages already
// sent), kept for the process as a real driver keeps its settings between
// two objects: the next object of the device starts from them. They are
// forgotten when the device's configuration changes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "config.hpp"

namespace simdriver {

class DeviceSettings {
  public:
    // The settings of this device's configuration (fresh ones when it
    // differs from the one they were made for).
    static std::shared_ptr<DeviceSettings> of(const DeviceConfig& config);

    std::optional<int32_t> bufferSize() const;
    std::optional<double> rate() const;
    std::optional<std::pair<int32_t, int32_t>> latencies() const;
    void setBufferSize(int32_t frames);
    void setRate(double rate);
    void setLatencies(int32_t input, int32_t output);
    // True the first time a message goes out at that callback number.
    bool firstSending(int32_t selector, int64_t callback);
    // A message asking the host to rebuild (reset, buffer size, rate) went
    // out now; the next object's first callback takes the time since.
    void restartAsked(int64_t nowNanos);
    std::optional<int64_t> takeRestartAsked();

  private:
    mutable std::mutex mu_;
    std::optional<int32_t> bufferSize_;
    std::optional<double> rate_;
    std::optional<std::pair<int32_t, int32_t>> latencies_;
    std::set<std::pair<int32_t, int64_t>> sent_;
    std::optional<int64_t> restartAsked_;
};

} // namespace simdriver
