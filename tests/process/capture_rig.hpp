#pragma once
// One engine process on the simulated driver's EngTest Drums with its
// outputs captured as 64-bit floats (every mixed value arrives exactly), and
// what the tests compare the capture with. Callback n brings input frames
// and writes output frames (n - 1) x 64 to n x 64 - 1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.hpp"
#include "process_rig.hpp"
#include "protocol/fields.hpp"
#include "registered_devices.hpp"
#include "wav_files.hpp"

namespace vhtest {

using namespace std::chrono_literals;

inline constexpr int64_t kFrames = 64;
inline constexpr float kClipValue = 0.25f; // every clip here holds one value, exact in binary

// One engine on EngTest Drums: two inputs, two 64-bit float outputs, one
// capture file per START (name-1.wav, name-2.wav...), with the test's
// settings (input signals, buffer limit).
class CaptureRig {
  public:
    explicit CaptureRig(const std::string& settings, const std::string& prefix = "bind") {
        base_ = dataDir() + "/" + prefix + "-" + testName();
        const std::string text =
            devicesConfig("inputs = 2\noutputs = 2\nsample_rate = 48000\nbuffer_min = 32\n"
                          "buffer_max = 2048\nbuffer_preferred = 64\nbuffer_granularity = -1\n",
                          {"output_types = 20\ncapture = " + base_ + "-{run}.wav\n" + settings});
        for (int run = 1; run <= 4; ++run) std::remove(hostPath(capturePath(run)).c_str());
        const std::string config = base_ + ".conf";
        std::ofstream(hostPath(config), std::ios::trunc) << text;
        engine =
            std::make_unique<EngineProcess>(std::vector<std::string>{"SIMDRIVER_CONFIG=" + config});
        if (!engine->readLine()) throw std::runtime_error("no READY line");
        device = listedIndex(engine->request("list", "LIST"), registeredDevices()[0].name);
        if (device.empty()) throw std::runtime_error("EngTest Drums not listed");
    }

    std::string capturePath(int run) const { return base_ + "-" + std::to_string(run) + ".wav"; }

    // The answer without its id: "OK<TAB>BIND<TAB>1", "ERR<TAB>message<TAB>".
    std::string ask(const std::string& command, const std::vector<std::string>& args = {}) {
        const std::string r = engine->request("r", command, args);
        return r.rfind("RES\tr\t", 0) == 0 ? r.substr(6) : "<" + r + ">";
    }
    std::string bind(const std::string& position, const std::string& id, const std::string& clip,
                     const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {position, id, vh::percentEncode(hostPath(clip))};
        args.insert(args.end(), more.begin(), more.end());
        return ask("BIND", args);
    }
    bool start() {
        return ask("START", {"asio", device, "48000", "64", "1", "2", "0"}).find("running=1") !=
               std::string::npos;
    }
    std::string stateValue(const std::string& key) {
        for (const std::string& item : split(split(ask("STATE"), '\t').back(), ';'))
            if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
        return "<no " + key + ">";
    }
    // Whether a key of the state line reads `value` within 20 s: the edge
    // that reports a hit can reach the parent a moment before the callback
    // that detected it has started the hit's bound voice.
    bool waitForState(const std::string& key, const std::string& value) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (stateValue(key) == value) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    bool waitForCallbacks(int64_t n) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (std::stoll(stateValue("callbacks")) >= n) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Payloads of the events of a kind read so far.
    std::vector<std::string> events(const std::string& kind) {
        std::vector<std::string> out;
        for (const std::string& line : engine->events()) {
            // The payload is all after the time: TIMELINE adds fields.
            const std::vector<std::string> f = split(line, '\t');
            if (f.size() < 4 || f[1] != kind) continue;
            std::string payload = f[3];
            for (size_t k = 4; k < f.size(); ++k) payload += "\t" + f[k];
            out.push_back(payload);
        }
        return out;
    }
    bool waitForEvents(const std::string& kind, size_t n) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (events(kind).size() < n) {
            auto line = engine->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!line) return false;
            engine->events().push_back(*line);
        }
        return true;
    }
    // Left output of a run's capture (the right one must equal it: the
    // clips are mono).
    std::vector<double> capture(int run) {
        Wav w;
        const std::string error = readWav(capturePath(run), w);
        if (!error.empty()) throw std::runtime_error(error);
        std::vector<double> left;
        for (int64_t i = 0; i < w.frames(); ++i) {
            if (w.at(i, 1) != w.at(i, 0)) throw std::runtime_error("the sides differ");
            left.push_back(w.at(i, 0));
        }
        return left;
    }

    std::unique_ptr<EngineProcess> engine;
    std::string device;

  private:
    std::string base_;
};

// A mono clip at 48 kHz holding kClipValue in every frame.
inline std::string flatClip(const std::string& name, int64_t frames) {
    const std::string path = dataDir() + "/bind-" + name + ".wav";
    writeFloatWav(path, 1, 48000, std::vector<float>(static_cast<size_t>(frames), kClipValue));
    return path;
}

// What the outputs must hold: each sounding clip adds `value` over its frames.
struct Sound {
    int64_t from, frames;
    double value;
};
inline std::vector<double> expectedOutput(int64_t length, const std::vector<Sound>& sounds) {
    std::vector<double> out(static_cast<size_t>(length), 0.0);
    for (const Sound& s : sounds)
        for (int64_t i = s.from; i < s.from + s.frames && i < length; ++i)
            out[static_cast<size_t>(i)] += s.value;
    return out;
}

// "" when equal, else the first frame that differs.
inline std::string compare(const std::vector<double>& got, const std::vector<double>& expected) {
    if (got.size() < expected.size())
        return "the capture has " + std::to_string(got.size()) + " frames";
    for (size_t i = 0; i < expected.size(); ++i)
        if (got[i] != expected[i])
            return "frame " + std::to_string(i) + " (buffer " + std::to_string(i / kFrames + 1) +
                   ", frame " + std::to_string(i % kFrames) + "): " + std::to_string(got[i]) +
                   ", expected " + std::to_string(expected[i]);
    return "";
}

} // namespace vhtest
