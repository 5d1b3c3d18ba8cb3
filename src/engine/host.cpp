#include "engine/host.hpp"

#include <cinttypes>
#include <cstdio>

#include "protocol/fields.hpp"

namespace vh {

std::atomic<host*> globalHost{nullptr};

host::~host() {
    stop();
    host* self = this;
    globalHost.compare_exchange_strong(self, nullptr);
}

host* newHost() {
    auto* h = new host();
    h->callbacks.BufferSwitch = &bufferSwitchCB;
    h->callbacks.SampleRateDidChange = &sampleRateDidChangeCB;
    h->callbacks.AsioMessage = &asioMessageCB;
    h->callbacks.BufferSwitchTimeInfo = &bufferSwitchTimeInfoCB;
    globalHost.store(h, std::memory_order_release);
    return h;
}

void host::signal() {
    wake.send();
}

int64_t host::voiceCount() {
    std::lock_guard<std::mutex> lock(voiceMu);
    int64_t n = 0;
    for (voice* v : voices) n += v != nullptr;
    return n;
}

std::string host::state() {
    int64_t device = driver ? driver->ID : -1;
    std::string deviceName = driver ? percentEncode(driver->Name) : std::string();
    int isRunning = running.load() ? 1 : 0;
    int64_t cb = callbacksCount.load();
    int64_t xr = xruns.load();
    int64_t err = errors.load();
    int64_t nvoices = voiceCount();

    char head[512];
    std::snprintf(head, sizeof head,
                  "running=%d;sampleRate=%" PRId64 ";requestedBuffer=%" PRId64
                  ";actualBuffer=%" PRId64 ";channels=%" PRId64 ";outputChannels=%" PRId64
                  ";firstOutputChannel=%" PRId64 ";device=%" PRId64 ";deviceName=",
                  isRunning, sampleRate, requestedBuffer, actualBuffer, inputChannels,
                  outputChannels, firstOutputChannel, device);
    char tail[512];
    std::snprintf(tail, sizeof tail,
                  ";latencyFrames=%" PRId32 ";outputLatencyFrames=%" PRId32 ";minBuffer=%" PRId32
                  ";maxBuffer=%" PRId32 ";preferredBuffer=%" PRId32 ";granularity=%" PRId32
                  ";callbacks=%" PRId64 ";xruns=%" PRId64 ";errors=%" PRId64 ";voices=%" PRId64,
                  inputLatency, outputLatency, minBuffer, maxBuffer, preferredBuffer, granularity,
                  cb, xr, err, nvoices);
    return std::string(head) + deviceName + tail;
}

} // namespace vh
