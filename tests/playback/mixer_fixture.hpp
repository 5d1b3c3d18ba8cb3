#pragma once
// An engine with plain arrays for driver buffers (a driverless table), for driving the output pass
// directly on the test's thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"

namespace vh::testing {

class MixerFixture : public ::testing::Test {
  protected:
    ~MixerFixture() override { h.cycle.close(); }

    // Opens `inputs` inputs and `outputs` outputs of `frames` frames, all of
    // sample type code 20 (doubles, so the written values are the sums).
    void open(int64_t frames, int outputs = 2, int inputs = 0, int32_t outputCode = Float64LSB) {
        BufferTable& t = table();
        t.frames = frames;
        t.inputChannels = inputs;
        t.outputChannels = outputs;
        t.buffers.clear();
        t.sampleTypes.clear();
        storage.clear();
        for (int i = 0; i < inputs + outputs; ++i) {
            // Both halves, filled with a pattern that any write changes.
            storage.emplace_back(2 * static_cast<size_t>(frames) + 1, kUntouched);
            asioBufferInfo info;
            info.IsInput = i < inputs ? 1 : 0;
            info.ChannelNum = i < inputs ? i : i - inputs;
            info.Buffer0 = reinterpret_cast<uintptr_t>(storage.back().data());
            info.Buffer1 = reinterpret_cast<uintptr_t>(storage.back().data() + frames);
            t.buffers.push_back(info);
            t.sampleTypes.push_back(i < inputs ? Float64LSB : outputCode);
        }
        h.cycle.prepare();
        h.cycle.open();
    }

    // Frame i of output k in buffer half `half`, read as code 20.
    double out(int k, int64_t i, int half = 0) {
        return storage[static_cast<size_t>(table().inputChannels + k)]
                      [static_cast<size_t>(half * table().frames + i)];
    }

    std::vector<double> outputs(int k, int half = 0) {
        std::vector<double> v;
        for (int64_t i = 0; i < table().frames; ++i) v.push_back(out(k, i, half));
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

    // The voice in a slot as the next pass meets it: the changes queued so
    // far applied, as the callback does at the top of a pass.
    voice* voiceAt(int slot) {
        MixerTestView::applyCommands(h.mixer);
        return MixerTestView::slot(h.mixer, slot);
    }

    // Puts a voice straight into a slot, as a start applied by the callback
    // would leave it.
    voice* place(int slot, const std::string& id, const waveClip* c, double step = 1.0,
                 double gain = 1.0) {
        voice v;
        v.ID = id;
        v.Clip = c;
        v.Step = step;
        v.Gain = gain;
        return MixerTestView::put(h.mixer, slot, std::move(v));
    }

    // Takes the finished ids the way the report thread does.
    std::vector<std::string> takeDone() {
        std::vector<std::string> ids;
        auto& finished = h.mixer.finished();
        while (const FinishedVoice* f = finished.front()) {
            ids.push_back(voiceId(*f));
            if (f->Bound != nullptr) f->Bound->release();
            finished.pop();
        }
        return ids;
    }

    // The buffer table the passes read (plain arrays, no driver).
    BufferTable& table() { return h.session.driverless(); }

    static constexpr double kUntouched = 12345.0;
    host h;
    std::vector<std::vector<double>> storage;
    std::vector<std::unique_ptr<waveClip>> clips;
};

} // namespace vh::testing
