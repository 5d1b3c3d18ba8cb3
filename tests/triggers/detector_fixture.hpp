#pragma once
// A host with real input buffers behind a driverless buffer table, for
// driving the detector pass the way the buffer cycle does.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "support/rounding.hpp"
#include "triggers/trigger.hpp"

namespace vh::trigtest {

// One input channel's two buffer halves, stored as Int32LSB words.
struct InputPair {
    std::vector<int32_t> half[2];
};

class DetectorHost {
  public:
    // inputs opened inputs starting at driver channel first, frames per half.
    DetectorHost(int inputs, int64_t first, int64_t frames) : inputs_(inputs) {
        BufferTable& t = table();
        t.firstChannel = first;
        t.inputChannels = inputs;
        t.frames = frames;
        h.session.driverless(48000);
        for (int c = 0; c < inputs; ++c) {
            inputs_[c].half[0].assign(frames > 0 ? frames : 64, 0);
            inputs_[c].half[1].assign(frames > 0 ? frames : 64, 0);
            asioBufferInfo b;
            b.IsInput = 1;
            b.ChannelNum = static_cast<int32_t>(first + c);
            b.Buffer0 = reinterpret_cast<uintptr_t>(inputs_[c].half[0].data());
            b.Buffer1 = reinterpret_cast<uintptr_t>(inputs_[c].half[1].data());
            t.buffers.push_back(b);
            t.sampleTypes.push_back(Int32LSB);
        }
        h.cycle.prepare();
    }

    // A trigger as TRIGGERS would make it, filter set up for the host's rate.
    static trigger makeTrigger(int64_t input, double threshold = 35, int64_t retrigMs = 180,
                               double lowHz = 20, double highHz = 20000, int64_t rate = 48000) {
        trigger t;
        t.Number = input;
        t.InputChannel = input;
        t.LowHz = lowHz;
        t.HighHz = highHz;
        t.Threshold = threshold;
        t.RetrigMs = retrigMs;
        t.Filter.setup(rate, lowHz, highHz);
        return t;
    }

    // Fills one half of entry c with a sine of the given amplitude (full
    // scale 1) and frequency, continuing the phase from frame offset.
    void sine(int c, int half, double amplitude, double hz, int64_t offset = 0) {
        auto& buf = inputs_[c].half[half];
        for (size_t j = 0; j < buf.size(); ++j) {
            double t = static_cast<double>(offset + static_cast<int64_t>(j)) / 48000.0;
            buf[j] = roundToInt32(amplitude * std::sin(6.283185307179586 * hz * t) * 2147483647.0);
        }
    }
    void silence(int c, int half) {
        std::fill(inputs_[c].half[half].begin(), inputs_[c].half[half].end(), 0);
    }

    // One detector pass as the buffer cycle runs it.
    void pass(uintptr_t index) { BufferCycleTestView::detect(h.cycle, index); }

    // Takes the oldest waiting edge the way the report thread does; 0 when
    // none waits.
    int32_t takeEdge(int i) {
        const Edge* e = h.triggers.results().edges(i).front();
        if (e == nullptr) return 0;
        const int32_t code = e->code;
        h.triggers.results().edges(i).pop();
        return code;
    }

    // The buffer table the passes read.
    BufferTable& table() { return h.session.driverless(); }

    host h;

  private:
    std::vector<InputPair> inputs_;
};

} // namespace vh::trigtest
