#pragma once
// A host with plain arrays for driver buffers, for driving the output pass
// directly on the test's thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/host.hpp"
#include "engine/sample_codec.hpp"

namespace vh::testing {

class MixerFixture : public ::testing::Test {
  protected:
    ~MixerFixture() override {
        // The host's stop sequence must not meet the test's own clips.
        h.running = false;
        std::lock_guard<std::mutex> lock(h.voiceMu);
        h.voices.fill(nullptr);
    }

    // Opens `inputs` inputs and `outputs` outputs of `frames` frames, all of
    // sample type code 20 (doubles, so the written values are the sums).
    void open(int64_t frames, int outputs = 2, int inputs = 0, int32_t outputCode = Float64LSB) {
        h.actualBuffer = frames;
        h.inputChannels = inputs;
        h.outputChannels = outputs;
        h.buffers.clear();
        h.sampleTypes.clear();
        storage.clear();
        for (int i = 0; i < inputs + outputs; ++i) {
            // Both halves, filled with a pattern that any write changes.
            storage.emplace_back(2 * static_cast<size_t>(frames) + 1, kUntouched);
            asioBufferInfo info;
            info.IsInput = i < inputs ? 1 : 0;
            info.ChannelNum = i < inputs ? i : i - inputs;
            info.Buffer0 = reinterpret_cast<uintptr_t>(storage.back().data());
            info.Buffer1 = reinterpret_cast<uintptr_t>(storage.back().data() + frames);
            h.buffers.push_back(info);
            h.sampleTypes.push_back(i < inputs ? Float64LSB : outputCode);
        }
        h.running = true;
    }

    // Frame i of output k in buffer half `half`, read as code 20.
    double out(int k, int64_t i, int half = 0) {
        return storage[static_cast<size_t>(h.inputChannels + k)]
                      [static_cast<size_t>(half * h.actualBuffer + i)];
    }

    std::vector<double> outputs(int k, int half = 0) {
        std::vector<double> v;
        for (int64_t i = 0; i < h.actualBuffer; ++i) v.push_back(out(k, i, half));
        return v;
    }

    const waveClip* clip(std::vector<float> data, int64_t channels, int64_t rate = 48000) {
        auto c = std::make_unique<waveClip>();
        c->Data = std::move(data);
        c->Channels = channels;
        c->SampleRate = rate;
        clips.push_back(std::move(c));
        return clips.back().get();
    }

    // Puts a voice straight into a slot, as play() would leave it.
    voice* place(int slot, const std::string& id, const waveClip* c, double step = 1.0,
                 double gain = 1.0) {
        voice v;
        v.ID = id;
        v.Clip = c;
        v.Step = step;
        v.Gain = gain;
        h.voiceStore[slot] = std::move(v);
        h.voices[slot] = &h.voiceStore[slot];
        std::lock_guard<std::mutex> lock(h.doneMu);
        h.done.reserve(h.done.size() + 2 * kVoiceSlots);
        return h.voices[slot];
    }

    std::vector<std::string> takeDone() {
        std::lock_guard<std::mutex> lock(h.doneMu);
        std::vector<std::string> ids(h.done.begin(), h.done.end());
        h.done.clear();
        return ids;
    }

    static constexpr double kUntouched = 12345.0;
    host h;
    std::vector<std::vector<double>> storage;
    std::vector<std::unique_ptr<waveClip>> clips;
};

} // namespace vh::testing
