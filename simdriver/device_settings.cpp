/*
 * Keeps one settings object per device class ID in a process-wide map and hands it out shared, so
 * successive objects of a device see the same values. A changed configuration source replaces the
 * entry, while earlier holders keep the object they already have. One mutex guards the map and
 * each settings object has its own for its fields, so reading a setting does not wait on the map.
 */
#include "device_settings.hpp"

#include <map>
#include <string>

namespace simdriver {

namespace {
struct Kept {
    std::string source; // the configuration they belong to
    std::shared_ptr<DeviceSettings> settings;
};
std::mutex storeMutex;
std::map<std::string, Kept>& store() {
    static auto* kept = new std::map<std::string, Kept>(); // lives until the process ends
    return *kept;
}
} // namespace

std::shared_ptr<DeviceSettings> DeviceSettings::of(const DeviceConfig& config) {
    std::lock_guard<std::mutex> lock(storeMutex);
    // An ID seen for the first time gets an empty entry here, which the null test below catches.
    Kept& k = store()[formatGuid(config.clsid)];
    if (k.settings == nullptr || k.source != config.source) {
        k.source = config.source;
        k.settings = std::make_shared<DeviceSettings>();
    }
    return k.settings;
}

std::optional<int32_t> DeviceSettings::bufferSize() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bufferSize_;
}
std::optional<double> DeviceSettings::rate() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rate_;
}
std::optional<std::pair<int32_t, int32_t>> DeviceSettings::latencies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return latencies_;
}
void DeviceSettings::setBufferSize(int32_t frames) {
    std::lock_guard<std::mutex> lock(mu_);
    bufferSize_ = frames;
}
void DeviceSettings::setRate(double rate) {
    std::lock_guard<std::mutex> lock(mu_);
    rate_ = rate;
}
void DeviceSettings::setLatencies(int32_t input, int32_t output) {
    std::lock_guard<std::mutex> lock(mu_);
    latencies_ = std::make_pair(input, output);
}
bool DeviceSettings::firstSending(int32_t selector, int64_t callback) {
    std::lock_guard<std::mutex> lock(mu_);
    // Insertion fails for a pair already present: (3, 100) gives true once, then false, while (3,
    // 101) counts separately.
    return sent_.insert({selector, callback}).second;
}

void DeviceSettings::restartAsked(int64_t nowNanos) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!restartAsked_) restartAsked_ = nowNanos; // the first unanswered one counts
}
std::optional<int64_t> DeviceSettings::takeRestartAsked() {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied and cleared under one lock: after requests at 100 and 250 the first call returns 100,
    // the next nothing.
    std::optional<int64_t> at = restartAsked_;
    restartAsked_.reset();
    return at;
}

} // namespace simdriver
