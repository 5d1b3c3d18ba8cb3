#pragma once
// An engine with plain arrays for driver buffers, driven buffer by buffer
// on the test's thread (on a helper thread while RECORD waits for a cycle
// to take its take): inputs of sample type Int32LSB24 whose 24-bit codes
// are a function of the stream frame, a voice sounding on the outputs, and
// what the outputs held after each cycle, as a driver plays it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "reporting/stdout_capture.hpp"

namespace vh::testing {

// Input c's 24-bit code at stream frame i.
inline int32_t inputCode(int64_t i, int c) {
    const uint64_t h =
        (static_cast<uint64_t>(i) * 2654435761u + static_cast<uint64_t>(c) * 40503u) >> 3;
    return static_cast<int32_t>(static_cast<uint32_t>(h) << 8) >> 8;
}

class RecordRig {
  public:
    RecordRig(int inputs, int32_t outputCode, int64_t frames = 64) : frames_(frames) {
        BufferTable& t = h.session.driverless();
        h.session.driverless(48000);
        t.frames = frames;
        t.inputChannels = inputs;
        t.outputChannels = 2;
        outputCode_ = outputCode;
        for (int i = 0; i < inputs + 2; ++i) {
            // Both halves; 8 bytes a sample is room for any format.
            storage_.emplace_back(2 * static_cast<size_t>(frames), 0);
            asioBufferInfo info;
            info.IsInput = i < inputs ? 1 : 0;
            info.ChannelNum = i < inputs ? i : i - inputs;
            info.Buffer0 = reinterpret_cast<uintptr_t>(storage_.back().data());
            info.Buffer1 = reinterpret_cast<uintptr_t>(storage_.back().data() + frames);
            t.buffers.push_back(info);
            t.sampleTypes.push_back(i < inputs ? Int32LSB24 : outputCode);
        }
        h.cycle.prepare();
        // A voice on both outputs for the whole test: a clip with a new
        // value every frame, so a shifted or lost frame shows.
        clip_.Channels = 2;
        clip_.SampleRate = 48000;
        for (int i = 0; i < 1 << 20; ++i) {
            clip_.Data.push_back(static_cast<float>(std::sin(i * 0.01) * 0.7));
            clip_.Data.push_back(static_cast<float>(std::cos(i * 0.013) * 0.6));
        }
        voice v;
        v.ID = "tone";
        v.Clip = &clip_;
        v.Step = 1.0;
        v.Gain = 1.0;
        MixerTestView::put(h.mixer, 0, std::move(v));
        h.cycle.open();
    }
    ~RecordRig() {
        h.stop();
        h.cycle.close();
    }

    // One buffer half: the inputs of the next frames, the cycle, and what
    // the outputs now hold.
    void cycle() {
        const int inputs = static_cast<int>(h.session.driverless().inputChannels);
        const size_t half = static_cast<size_t>(cycles_ % 2) * static_cast<size_t>(frames_);
        for (int c = 0; c < inputs; ++c)
            for (int64_t i = 0; i < frames_; ++i)
                reinterpret_cast<int32_t*>(storage_[static_cast<size_t>(c)].data() + half)[i] =
                    inputCode(next_ + i, c);
        h.cycle.run(static_cast<uintptr_t>(cycles_ % 2));
        for (int k = 0; k < 2; ++k) {
            const void* played = storage_[static_cast<size_t>(inputs + k)].data() + half;
            for (int64_t i = 0; i < frames_; ++i)
                played_[k].push_back(readSample(played, i, outputCode_));
        }
        ++cycles_;
        next_ += frames_;
    }
    void cycles(int64_t n) {
        for (int64_t i = 0; i < n; ++i) cycle();
    }
    // RECORD while a helper thread runs the cycles it waits for.
    Result<std::string> record(const std::string& path, const std::string& sources,
                               const std::string& format = "", int64_t start = 0) {
        std::atomic<bool> done{false};
        std::thread driver([&] {
            // The cycles RECORD waits for, and no earlier one: the stream
            // stands still until the take is handed over.
            while (!done.load()) {
                if (RecorderTestView::live(h.recorder)) cycle();
                std::this_thread::yield();
            }
        });
        Result<std::string> r = h.record(path, sources, format, start);
        done = true;
        driver.join();
        return r;
    }
    // Output k as played at stream frame i.
    double played(int k, int64_t i) const { return played_[k][static_cast<size_t>(i)]; }
    int64_t nextFrame() const { return next_; }

    vhtest::StdoutCapture out; // before the engine: its lines go here
    host h;

  private:
    int64_t frames_;
    int32_t outputCode_ = Int32LSB24;
    std::vector<std::vector<int64_t>> storage_;
    waveClip clip_;
    std::vector<double> played_[2];
    int64_t cycles_ = 0;
    int64_t next_ = 0;
};

} // namespace vh::testing
