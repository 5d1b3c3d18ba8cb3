// The engine as a parent application sees it, on the simulated driver: START
// and STOP, triggers on a real drum recording, clips mixed sample for sample
// into the driver's outputs, finished voices, driver messages and the
// driver's quirks. The same source runs the native engine and, under Wine,
// engine.exe with simdriver.dll registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/sample_codec.hpp"
#include "engine_process.hpp"
#include "process_rig.hpp"
#include "protocol/fields.hpp"
#include "registered_devices.hpp"
#include "support/rounding.hpp"
#include "wav_files.hpp"

namespace vhtest {
namespace {

const std::string kReady = "READY\t2.2.4\t2\tvarnholt";

void removeFile(const std::string& unixPath) {
    std::remove(hostPath(unixPath).c_str());
}

std::string stateOf(const std::string& response) {
    const std::vector<std::string> f = split(response, '\t');
    return f.size() == 5 && f[2] == "OK" && f[3] == "STATE" ? f[4] : "<" + response + ">";
}

std::string stateValue(const std::string& state, const std::string& key) {
    for (const std::string& item : split(state, ';'))
        if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    return "<missing " + key + ">";
}

// The running counts (callbacks, the stream's frame) masked with "*".
std::string maskCallbacks(std::string state) {
    for (const std::string key : {";callbacks=", ";frame="}) {
        const size_t at = state.find(key);
        if (at == std::string::npos) continue;
        size_t end = state.find(';', at + 1);
        if (end == std::string::npos) end = state.size();
        state.replace(at, end - at, key + "*");
    }
    return state;
}

// One engine process on the simulated driver with a configuration of its
// own: device 0 (EngTest Drums) gets the test's settings, log and capture.
class Session {
  public:
    // stderrPath: a file for the engine's standard error (a Unix path).
    explicit Session(const std::string& settings, const std::string& stderrPath = {}) {
        base_ = dataDir() + "/process-" + testName();
        log = base_ + ".log";
        capture = base_ + ".wav";
        removeFile(log);
        removeFile(capture);
        const std::string text =
            devicesConfig("inputs = 2\noutputs = 2\nsample_rate = 48000\nbuffer_min = 32\n"
                          "buffer_max = 2048\nbuffer_preferred = 64\n"
                          "buffer_granularity = -1\npacing = realtime\n",
                          {"log = " + log + "\ncapture = " + capture + "\n" + settings});
        const std::string config = base_ + ".conf";
        std::ofstream(hostPath(config), std::ios::trunc) << text;
        engine = std::make_unique<EngineProcess>(
            std::vector<std::string>{"SIMDRIVER_CONFIG=" + config},
            stderrPath.empty() ? std::string() : hostPath(stderrPath));
        auto ready = engine->readLine();
        if (!ready || *ready != kReady) throw std::runtime_error("no READY line");
        // The device's place in the engine's driver list.
        const std::string list = engine->request("list", "LIST");
        device = listedIndex(list, registeredDevices()[0].name);
        if (device.empty()) throw std::runtime_error("EngTest Drums not listed: " + list);
    }

    // START with the device, rate, size, floor, inputs, first input, then
    // the optional output fields.
    std::string start(const std::vector<std::string>& more = {"2", "0"}) {
        std::vector<std::string> args = {"asio", device, "48000", "64", "1", "2", "0"};
        args.insert(args.end(), more.begin(), more.end());
        return engine->request("start", "START", args);
    }
    std::string state() { return stateOf(engine->request("state", "STATE")); }
    int64_t callbacks() { return std::stoll(stateValue(state(), "callbacks")); }
    bool waitForCallbacks(int64_t n, int timeoutMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (callbacks() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Event lines of a kind, read so far (responses are not kept).
    std::vector<std::string> events(const std::string& kind) {
        std::vector<std::string> out;
        for (const std::string& line : engine->events()) {
            const std::vector<std::string> f = split(line, '\t');
            if (f.size() >= 4 && f[0] == "EV" && f[1] == kind) out.push_back(line);
        }
        return out;
    }
    // Reads lines until n events of the kind have come.
    bool waitForEvents(const std::string& kind, size_t n, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (events(kind).size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto line = engine->readLine(left);
            if (!line) return false;
            engine->events().push_back(*line);
        }
        return true;
    }
    // Ends the input; the engine stops the driver and exits.
    int finish() { return engine->finish(); }

    std::unique_ptr<EngineProcess> engine;
    std::string device, log, capture;

  private:
    std::string base_;
};

std::string payloadOf(const std::string& line) {
    return split(line, '\t').at(3);
}

// --- START and STOP ------------------------------------------------------------

TEST(EngineRun, StartAndStop) {
    Session s("input_latency = 32\noutput_latency = 96");
    const std::string started = s.start();
    const std::string expected =
        "running=1;sampleRate=48000;requestedBuffer=64;actualBuffer=64;channels=2;"
        "outputChannels=2;firstOutputChannel=0;device=" +
        s.device +
        ";deviceName=EngTest%20Drums;latencyFrames=32;outputLatencyFrames=96;minBuffer=32;"
        "maxBuffer=2048;preferredBuffer=64;granularity=-1;callbacks=*;xruns=0;errors=0;voices=0;"
        "frame=*;skipped=0;late=0;crosstalk=0,0,0,0,0,0,0,0;resyncs=0";
    EXPECT_EQ(maskCallbacks(stateOf(started)), expected) << started;
    ASSERT_TRUE(s.waitForEvents("LEVELS", 2));
    ASSERT_TRUE(s.waitForCallbacks(20));
    const std::string stopped = s.engine->request("stop", "STOP");
    std::string idle = expected;
    idle.replace(idle.find("running=1"), 9, "running=0");
    idle.replace(idle.find("channels=2;outputChannels=2"), 27, "channels=0;outputChannels=0");
    EXPECT_EQ(maskCallbacks(stateOf(stopped)), idle) << stopped;
    // The count stands still once stopped.
    const int64_t counted = std::stoll(stateValue(stateOf(stopped), "callbacks"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.callbacks(), counted);
    EXPECT_EQ(stateValue(stateOf(s.engine->request("again", "STOP")), "running"), "0");

    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    EXPECT_EQ(s.finish(), 0);
    CallLog log = readCallLog(s.log);
    EXPECT_EQ(log.calls["created"], 1 + 2); // LIST's probe and two STARTs
    EXPECT_EQ(log.calls["start"], 2);
    EXPECT_EQ(log.calls["createBuffers"], 2);
    EXPECT_EQ(log.calls["disposeBuffers"], 2); // the end of input stopped the second run
    EXPECT_EQ(log.calls["destroyed"], log.calls["created"]);
}

// A driver printing to standard output from its calls and from its callback
// thread, through the C runtime and the system's handle: the protocol channel
// still carries only the engine's lines, and the printing lands on standard
// error.
TEST(EngineRun, DriverPrintingToStandardOutputLandsOnStandardError) {
    const std::string errPath = dataDir() + "/process-" + testName() + ".stderr";
    {
        Session s("print_stdout = yes", errPath);
        ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
        ASSERT_TRUE(s.waitForEvents("LEVELS", 3));
        ASSERT_TRUE(s.waitForCallbacks(40));
        EXPECT_EQ(stateValue(stateOf(s.engine->request("stop", "STOP")), "running"), "0");
        EXPECT_EQ(stateValue(stateOf(s.start()), "running"), "1");
        EXPECT_EQ(s.engine->request("ping", "PING"),
                  "RES\tping\tOK\tPING\tversion=2.2.4;engine=varnholt");
        EXPECT_EQ(s.finish(), 0);
        // Anything but an event line here is the driver's text on the channel.
        for (const std::string& line : s.engine->events()) {
            const std::vector<std::string> f = split(line, '\t');
            EXPECT_TRUE(f.size() == 4 && f[0] == "EV") << "not a protocol line: " << line;
        }
    }
    std::ifstream err(hostPath(errPath));
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    for (const char* printed :
         {"simdriver stdout (C runtime): #", "simdriver stdout (system handle): #",
          "simdriver stdout (C runtime): callback 1\n",
          "simdriver stdout (system handle): callback 16\n"})
        EXPECT_NE(text.find(printed), std::string::npos)
            << "missing on standard error: " << printed;
    removeFile(errPath);
}

struct FieldCase {
    std::vector<std::string> args; // after the command
    std::string answer;            // "" for OK, else the ERR message
    std::string outputs, firstOutput;
};

TEST(EngineRun, StartFields) {
    Session s("outputs = 3");
    const std::string d = s.device;
    const FieldCase cases[] = {
        {{"asio", d, "48000", "64", "1", "2", "0"}, "", "2", "0"},
        {{"asio", d, "48000", "64", "1", "2", "0", "1"}, "", "1", "0"},
        {{"ASIO", d, "48000", "64", "1", "2", "0", "2", "1"}, "", "2", "1"},
        {{"Auto", d, "48000", "64", "1", "2", "0", "5", "2"}, "", "1", "2"},
        {{"auto", d, "x", "y", "z", "", "", "", ""}, "", "2", "0"},
        {{"asio", d, "48000", "64", "1", "2"}, "START fields missing", "", ""},
        {{" asio", d, "48000", "64", "1", "2", "0"},
         "Ce moteur natif V2.2.4 est dédié à ASIO",
         "",
         ""},
        {{"asio ", d, "48000", "64", "1", "2", "0"},
         "Ce moteur natif V2.2.4 est dédié à ASIO",
         "",
         ""},
        {{"wasapi", d, "48000", "64", "1", "2", "0"},
         "Ce moteur natif V2.2.4 est dédié à ASIO",
         "",
         ""},
    };
    for (const FieldCase& c : cases) {
        const std::string res = s.engine->request("f", "START", c.args);
        const std::string what = res;
        if (c.answer.empty()) {
            const std::string state = stateOf(res);
            EXPECT_EQ(stateValue(state, "running"), "1") << what;
            EXPECT_EQ(stateValue(state, "outputChannels"), c.outputs) << what;
            EXPECT_EQ(stateValue(state, "firstOutputChannel"), c.firstOutput) << what;
        } else {
            EXPECT_EQ(res, "RES\tf\tERR\t" + c.answer + "\t");
            // Refused before anything was stopped: the driver runs on.
            EXPECT_EQ(stateValue(s.state(), "running"), "1") << what;
        }
    }
    EXPECT_EQ(s.finish(), 0);
}

// --- triggers on a real drum recording -------------------------------------------

TEST(EngineRun, TriggersOnADrumRecording) {
    const std::string take = dataDir() + "/process-drum-take.wav";
    const std::vector<int64_t> starts = writeDrumTake(take, 6, 0.3, 0.45);
    if (starts.empty()) GTEST_SKIP() << "hydrogen-data is not installed";
    Session s("input.0 = wav " + take + " once");
    // Settings for this kit: the high-pass keeps the kick's long low tail
    // from firing again, so each hit gives one onset and one release.
    ASSERT_EQ(s.engine->request("t", "TRIGGERS", {"1,1,200,20000,60,350,1;2,2,20,20000,35,180,1"}),
              "RES\tt\tOK\tTRIGGERS\t1");
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    // The take lasts 0.3 + 6 x 0.45 s; wait until the driver has played it.
    const int64_t frames = starts.back() + 24000;
    ASSERT_TRUE(s.waitForCallbacks(frames / 64 + 10, 30000));
    ASSERT_TRUE(s.waitForEvents("LEVELS", 3));
    EXPECT_EQ(stateValue(stateOf(s.engine->request("stop", "STOP")), "running"), "0");
    EXPECT_EQ(s.finish(), 0);

    std::string codes;
    int peak = 0;
    for (const std::string& line : s.events("EDGES")) {
        for (const std::string& item : split(payloadOf(line), ',')) {
            const std::vector<std::string> p = split(item, ':');
            ASSERT_EQ(p.size(), 3u) << line;
            EXPECT_EQ(p[0], "1") << line; // only input 1 carries the take
            codes += p[1] + " ";
            if (p[1] == "1") {
                EXPECT_GE(std::stoi(p[2]), 60) << line;
            }
        }
    }
    EXPECT_EQ(codes, "1 -1 1 -1 1 -1 1 -1 1 -1 1 -1 ");
    for (const std::string& line : s.events("LEVELS")) {
        const std::vector<std::string> items = split(payloadOf(line), ',');
        ASSERT_EQ(items.size(), 8u) << line;
        for (int i = 0; i < 8; ++i) {
            const std::vector<std::string> p = split(items[static_cast<size_t>(i)], ':');
            ASSERT_EQ(p.size(), 3u);
            EXPECT_EQ(p[0], std::to_string(i + 1));
            if (i == 0)
                peak = std::max(peak, std::stoi(p[1]));
            else
                EXPECT_EQ(items[static_cast<size_t>(i)], p[0] + ":0:0") << line;
        }
    }
    EXPECT_GE(peak, 35);
}

// --- clips into the outputs -------------------------------------------------------

struct Voice {
    const Wav* clip;
    double gain;
    int64_t start; // output frame of its first sample
};

// The two output channels as the engine computes them, frame by frame,
// through the sample format of the outputs, then read back as the driver's
// capture holds them.
std::vector<double> expectedMix(const std::vector<Voice>& voices, int64_t frames, int32_t type) {
    std::vector<double> out(static_cast<size_t>(frames) * 2, 0.0);
    struct State {
        double pos = 0, step = 0;
        bool done = false;
    };
    std::vector<State> st(voices.size());
    for (size_t v = 0; v < voices.size(); ++v)
        st[v].step = static_cast<double>(voices[v].clip->rate) / 48000.0;
    uint64_t word[2] = {0, 0};
    for (int64_t i = 0; i < frames; ++i) {
        double left = 0, right = 0;
        for (size_t v = 0; v < voices.size(); ++v) {
            const Voice& voice = voices[v];
            State& s = st[v];
            if (i < voice.start || s.done) continue;
            const Wav& c = *voice.clip;
            const int64_t f = c.frames();
            const int64_t p = vh::roundToInt64(std::trunc(s.pos));
            const int64_t q = p + 1 < f ? p + 1 : p;
            const double t = s.pos - static_cast<double>(p);
            const double a0 = c.at(p, 0), a1 = c.at(q, 0);
            const double b0 = c.channels >= 2 ? c.at(p, 1) : a0;
            const double b1 = c.channels >= 2 ? c.at(q, 1) : a1;
            left += ((a1 - a0) * t + a0) * voice.gain;
            right += ((b1 - b0) * t + b0) * voice.gain;
            s.pos += s.step;
            if (s.pos >= static_cast<double>(f)) s.done = true;
        }
        const double sums[2] = {left, right};
        for (int k = 0; k < 2; ++k) {
            double x = sums[k];
            if (x < -1) x = -1;
            if (x > 0.999999999) x = 0.999999999;
            vh::writeSample(word, 0, type, x);
            out[static_cast<size_t>(i * 2 + k)] = vh::readSample(word, 0, type);
        }
    }
    return out;
}

Wav makeClip(int channels, int64_t rate, int64_t frames, double scale) {
    Wav w;
    w.channels = channels;
    w.rate = rate;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(rate);
        // Full scale at the start, so the first frame mixed is never silent.
        const double l = scale * std::cos(6.283185307179586 * 300 * t);
        const double r = scale * (0.6 * std::sin(6.283185307179586 * 523 * t) + 0.4);
        w.samples.push_back(static_cast<float>(l));
        if (channels == 2) w.samples.push_back(static_cast<float>(r));
    }
    return w;
}

std::string saveClip(const Wav& w, const std::string& name) {
    const std::string path = dataDir() + "/" + name;
    std::vector<float> f(w.samples.begin(), w.samples.end());
    writeFloatWav(path, w.channels, w.rate, f);
    return path;
}

// The path as PLAY carries it: percent-encoded, in the engine's file system.
std::string playPath(const std::string& unixPath) {
    return vh::percentEncode(hostPath(unixPath));
}

int64_t firstSound(const Wav& capture) {
    for (int64_t i = 0; i < capture.frames(); ++i)
        if (capture.at(i, 0) != 0 || capture.at(i, 1) != 0) return i;
    return -1;
}

// Compares the capture with the expected mix from frame `from`; the index
// of the first difference, or -1.
int64_t firstDifference(const Wav& capture, const std::vector<double>& expected, int64_t from) {
    const int64_t n =
        std::min<int64_t>(capture.frames() - from, static_cast<int64_t>(expected.size()) / 2);
    for (int64_t i = 0; i < n; ++i)
        for (int k = 0; k < 2; ++k)
            if (capture.at(from + i, k) != expected[static_cast<size_t>(i * 2 + k)]) return i;
    return -1;
}

class PlayInto : public ::testing::TestWithParam<int32_t> {};

TEST_P(PlayInto, CapturedOutputEqualsTheMix) {
    const int32_t type = GetParam();
    const Wav clip = makeClip(2, 44100, 3000, 0.95);
    const std::string path = saveClip(clip, "process-clip-stereo.wav");
    Session s("output_types = " + std::to_string(type) + " " + std::to_string(type));
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    ASSERT_TRUE(s.waitForCallbacks(10));
    // Gain 1.2 drives the left side past full scale: the clamp shows.
    ASSERT_EQ(s.engine->request("p", "PLAY", {"clip 1", playPath(path), "1.2"}),
              "RES\tp\tOK\tPLAY\t1");
    ASSERT_TRUE(s.waitForEvents("TAVRI_DONE", 1));
    EXPECT_EQ(payloadOf(s.events("TAVRI_DONE")[0]), "clip%201");
    ASSERT_TRUE(s.waitForCallbacks(s.callbacks() + 8)); // some silence after it
    s.engine->request("stop", "STOP");
    EXPECT_EQ(s.finish(), 0);

    Wav capture;
    ASSERT_EQ(readWav(s.capture, capture), "");
    ASSERT_EQ(capture.channels, 2);
    const int64_t start = firstSound(capture);
    ASSERT_GT(start, 0);
    EXPECT_EQ(start % 64, 0) << "a voice starts with a buffer";
    // 3000 frames at 44.1 kHz sound for ceil(3000 / 0.91875) output frames.
    const int64_t sounding = 3266;
    const std::vector<double> expected =
        expectedMix({{&clip, 1.2, 0}}, capture.frames() - start, type);
    ASSERT_GE(capture.frames(), start + sounding + 64);
    EXPECT_EQ(firstDifference(capture, expected, start), -1);
    EXPECT_NE(expected[static_cast<size_t>(2 * (sounding - 1))], 0.0);
    EXPECT_EQ(expected[static_cast<size_t>(2 * sounding)], 0.0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, PlayInto,
                         ::testing::Values(vh::Int16LSB, vh::Int24LSB, vh::Int32LSB, vh::Float32LSB,
                                           vh::Float64LSB, vh::Int32LSB24, vh::Int16MSB),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

TEST(EngineRun, TwoVoicesAddUpAndClamp) {
    const Wav stereo = makeClip(2, 44100, 4000, 0.7);
    const Wav mono = makeClip(1, 48000, 2500, 0.8);
    const std::string a = saveClip(stereo, "process-two-a.wav");
    const std::string b = saveClip(mono, "process-two-b.wav");
    Session s("output_types = 16 16");
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    ASSERT_TRUE(s.waitForCallbacks(10));
    ASSERT_EQ(s.engine->request("a", "PLAY", {"a", playPath(a), "0.9"}), "RES\ta\tOK\tPLAY\t1");
    ASSERT_EQ(s.engine->request("b", "PLAY", {"", playPath(b), "-1.5"}), "RES\tb\tOK\tPLAY\t1");
    ASSERT_TRUE(s.waitForEvents("TAVRI_DONE", 2));
    std::vector<std::string> ids;
    for (const std::string& line : s.events("TAVRI_DONE")) ids.push_back(payloadOf(line));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"", "a"}));
    ASSERT_TRUE(s.waitForCallbacks(s.callbacks() + 4));
    s.engine->request("stop", "STOP");
    EXPECT_EQ(s.finish(), 0);

    Wav capture;
    ASSERT_EQ(readWav(s.capture, capture), "");
    const int64_t start = firstSound(capture);
    ASSERT_GE(start, 0);
    // The second voice began with the same buffer or a later one: exactly
    // one start makes the whole capture match.
    int matches = 0;
    for (int64_t second = 0; second < 64 * 400 && start + second < capture.frames(); second += 64) {
        const std::vector<double> expected = expectedMix({{&stereo, 0.9, 0}, {&mono, -1.5, second}},
                                                         capture.frames() - start, vh::Int16LSB);
        if (firstDifference(capture, expected, start) == -1) ++matches;
    }
    EXPECT_EQ(matches, 1);
}

// --- driver messages and quirks -------------------------------------------------

struct QuirkCase {
    const char* name;
    std::string settings;
};

void PrintTo(const QuirkCase& c, std::ostream* os) {
    *os << c.name;
}

class Quirk : public ::testing::TestWithParam<QuirkCase> {};

TEST_P(Quirk, Survived) {
    const Wav clip = makeClip(1, 48000, 200, 0.5);
    const std::string path = saveClip(clip, "process-quirk.wav");
    Session s(GetParam().settings);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
        ASSERT_TRUE(s.waitForCallbacks(s.callbacks() + 10));
        ASSERT_EQ(s.engine->request("p", "PLAY", {"q", playPath(path), "1"}),
                  "RES\tp\tOK\tPLAY\t1");
        ASSERT_TRUE(s.waitForEvents("TAVRI_DONE", static_cast<size_t>(run + 1)));
        EXPECT_EQ(stateValue(stateOf(s.engine->request("stop", "STOP")), "running"), "0");
    }
    EXPECT_EQ(s.engine->request("ping", "PING"),
              "RES\tping\tOK\tPING\tversion=2.2.4;engine=varnholt");
    EXPECT_EQ(s.finish(), 0);
    CallLog log = readCallLog(s.log);
    EXPECT_EQ(log.calls["start"], 2);
    EXPECT_EQ(log.calls["disposeBuffers"], 2);
    EXPECT_EQ(log.calls["destroyed"], log.calls["created"]);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, Quirk,
    ::testing::Values(QuirkCase{"CallbacksInsideStart", "fault.callbacks_in_start = 3"},
                      QuirkCase{"CallbacksInsideStartOnItsThread",
                                "fault.callbacks_in_start = 3\n"
                                "fault.callbacks_in_start_thread = driver"},
                      QuirkCase{"TimeInfoOnly", "callbacks = timeinfo"},
                      QuirkCase{"CallbacksAfterStop", "fault.callbacks_after_stop = 8"},
                      QuirkCase{"SlowStop", "fault.stop_delay_ms = 40"},
                      QuirkCase{"Index2", "fault.index2_every = 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineRun, Index2CallbacksAreNotCountedButAreErrors) {
    Session s("pacing = fast\nmax_buffers = 30\nfault.index2_every = 3");
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    // The device stops delivering at 30: its limit line is in the log.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (readCallLog(s.log).calls["limit"] == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    const std::string state = s.state();
    EXPECT_EQ(stateValue(state, "callbacks"), "20");
    EXPECT_EQ(stateValue(state, "errors"), "10");
    EXPECT_EQ(s.finish(), 0);
    CallLog log = readCallLog(s.log);
    EXPECT_EQ(log.calls[">bufferSwitch"] + log.calls[">bufferSwitchTimeInfo"], 30);
    EXPECT_EQ(log.calls["outputReady"], 20);
}

// --- the driver changing under the engine ------------------------------------------

std::vector<std::string> tabs(const std::string& line) {
    return split(line, '\t');
}

// The next line that is not an event (events are kept).
std::optional<std::string> nextResponse(Session& s) {
    for (;;) {
        std::optional<std::string> line = s.engine->readLine();
        if (!line || line->rfind("EV\t", 0) != 0) return line;
        s.engine->events().push_back(*line);
    }
}

// The STATE keys that must read so (and running=1).
void expectState(const std::string& state, const std::map<std::string, std::string>& keys,
                 const std::string& where) {
    EXPECT_EQ(stateValue(state, "running"), "1") << where << ": " << state;
    for (const auto& [key, value] : keys)
        EXPECT_EQ(stateValue(state, key), value) << where << " " << key << ": " << state;
}

struct ChangeCase {
    const char* name;
    std::string settings;
    std::string event; // the DRIVER event's kind, "" for none
    std::map<std::string, std::string> state;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverChange : public ::testing::TestWithParam<ChangeCase> {};

// One message, sent once: a reset, a new size or a new rate give the driver
// down and up again with START's request and a reset event holding the new
// state line; new latencies are read again; a resync and an overload are
// only counted. Either way the driver runs on and nothing else is answered.
TEST_P(DriverChange, EventAndState) {
    const ChangeCase& c = GetParam();
    Session s("fault.messages_once = yes\n" + c.settings);
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    if (c.event.empty()) {
        ASSERT_TRUE(s.waitForCallbacks(40));
    } else {
        ASSERT_TRUE(s.waitForEvents("DRIVER", 1));
        const std::vector<std::string> f = tabs(s.events("DRIVER")[0]);
        ASSERT_GE(f.size(), 5u);
        EXPECT_EQ(f[3], c.event);
        if (c.event == "reset") {
            ASSERT_EQ(f.size(), 5u);
            expectState(f[4], c.state, "event");
        } else {
            ASSERT_EQ(f.size(), 6u);
            EXPECT_EQ(f[4], c.state.at("latencyFrames"));
            EXPECT_EQ(f[5], c.state.at("outputLatencyFrames"));
        }
        ASSERT_TRUE(s.waitForCallbacks(s.callbacks() + 30)); // it runs on
    }
    expectState(s.state(), c.state, "STATE");
    EXPECT_EQ(s.engine->request("ping", "PING"),
              "RES\tping\tOK\tPING\tversion=2.2.4;engine=varnholt");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.events("DRIVER").size(), c.event.empty() ? 0u : 1u);
    CallLog log = readCallLog(s.log);
    EXPECT_EQ(log.leaks(), "");
    EXPECT_EQ(log.calls["start"], c.event == "reset" ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    EngineRun, DriverChange,
    ::testing::Values(
        ChangeCase{"ResetRequest",
                   "fault.reset_at = 20",
                   "reset",
                   {{"actualBuffer", "64"}, {"xruns", "0"}, {"resyncs", "0"}, {"errors", "0"}}},
        ChangeCase{"BufferSizeChange",
                   "fault.buffer_size_change_at = 20\nfault.buffer_size_change_value = 256",
                   "reset",
                   {{"requestedBuffer", "64"},
                    {"actualBuffer", "256"},
                    {"minBuffer", "256"},
                    {"maxBuffer", "256"},
                    {"preferredBuffer", "256"},
                    {"latencyFrames", "256"},
                    {"xruns", "0"}}},
        ChangeCase{"RateChange",
                   "rates = 48000 44100\nfault.rate_change_at = 20\n"
                   "fault.rate_change_value = 44100",
                   "reset",
                   {{"sampleRate", "44100"}, {"actualBuffer", "64"}, {"xruns", "0"}}},
        ChangeCase{"LatencyChange",
                   "fault.latency_change_at = 20\nfault.latency_change_value = 100 200",
                   "latency",
                   {{"latencyFrames", "100"},
                    {"outputLatencyFrames", "200"},
                    {"actualBuffer", "64"},
                    {"xruns", "0"}}},
        ChangeCase{"Resync", "fault.resync_at = 20 21", "", {{"resyncs", "2"}, {"xruns", "0"}}},
        ChangeCase{
            "Overload", "fault.overload_at = 20 21 22", "", {{"xruns", "3"}, {"resyncs", "0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The device changes its buffer size from 64 to 256 under a running kit:
// the triggers, the bound position and the preloaded clip are still there
// after the reset, hits after it give their onsets and bound voices, and a
// clip played at the new size comes out sample for sample.
TEST(EngineRun, TriggersBindingsAndClipsSurviveAReset) {
    const Wav clip = makeClip(2, 48000, 3000, 0.5);
    const std::string path = saveClip(clip, "process-reset-clip.wav");
    const Wav quiet = makeClip(1, 48000, 100, 0.5);
    const std::string quietPath = saveClip(quiet, "process-reset-bound.wav");
    Session s("fault.messages_once = yes\nfault.buffer_size_change_at = 40\n"
              "fault.buffer_size_change_value = 256\n"
              "input.0 = bursts at=2400 length=480 amplitude=0.8 period=9600");
    ASSERT_EQ(s.engine->request("t", "TRIGGERS", {"1,1,20,20000,35,180,1"}),
              "RES\tt\tOK\tTRIGGERS\t1");
    // Gain 0: the bound voice is silent, so the capture holds the clip only.
    ASSERT_EQ(s.engine->request("b", "BIND", {"1", "bound", playPath(quietPath), "0"}),
              "RES\tb\tOK\tBIND\t1");
    ASSERT_EQ(s.engine->request("l", "PRELOAD", {playPath(path)}), "RES\tl\tOK\tPRELOAD\t1");
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    ASSERT_TRUE(s.waitForEvents("DRIVER", 1));
    EXPECT_EQ(stateValue(tabs(s.events("DRIVER")[0]).at(4), "actualBuffer"), "256");
    const size_t edgesBefore = s.events("EDGES").size();
    const size_t doneBefore = s.events("TAVRI_DONE").size();
    // Two bursts after the reset: two onsets, two bound voices ended.
    ASSERT_TRUE(s.waitForEvents("EDGES", edgesBefore + 4));
    ASSERT_TRUE(s.waitForEvents("TAVRI_DONE", doneBefore + 2));
    ASSERT_EQ(s.engine->request("p", "PLAY", {"clip", playPath(path), "1"}), "RES\tp\tOK\tPLAY\t1");
    const auto played = [&] {
        for (const std::string& line : s.events("TAVRI_DONE"))
            if (payloadOf(line) == "clip") return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!played() && std::chrono::steady_clock::now() < end) {
        auto line = s.engine->readLine(1s);
        if (line) s.engine->events().push_back(*line);
    }
    ASSERT_TRUE(played());
    ASSERT_TRUE(s.waitForCallbacks(s.callbacks() + 4));
    s.engine->request("stop", "STOP");
    EXPECT_EQ(s.finish(), 0);
    size_t onsets = 0, bound = 0;
    for (size_t i = edgesBefore; i < s.events("EDGES").size(); ++i)
        onsets += payloadOf(s.events("EDGES")[i]).rfind("1:1:", 0) == 0;
    for (size_t i = doneBefore; i < s.events("TAVRI_DONE").size(); ++i)
        bound += payloadOf(s.events("TAVRI_DONE")[i]) == "bound";
    EXPECT_GE(onsets, 2u);
    EXPECT_GE(bound, 2u);

    // The capture file belongs to the second run (256-frame buffers).
    Wav capture;
    ASSERT_EQ(readWav(s.capture, capture), "");
    const int64_t start = firstSound(capture);
    ASSERT_GT(start, 0);
    EXPECT_EQ(start % 256, 0) << "a voice starts with a buffer";
    const std::vector<double> expected =
        expectedMix({{&clip, 1.0, 0}}, capture.frames() - start, vh::Int32LSB);
    EXPECT_EQ(firstDifference(capture, expected, start), -1);
}

// A reset whose new START fails: the failed event with START's message, and
// the engine stays stopped; every driver object is still released once.
TEST(EngineRun, AResetThatCannotStartAgainLeavesTheEngineStopped) {
    Session s("fault.messages_once = yes\nfault.buffer_size_change_at = 20\n"
              "fault.buffer_size_change_value = 2000000");
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    ASSERT_TRUE(s.waitForEvents("DRIVER", 1));
    const std::vector<std::string> f = tabs(s.events("DRIVER")[0]);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[3], "failed");
    EXPECT_EQ(f[4], "ASIO createBuffers a échoué (-997)");
    EXPECT_EQ(stateValue(s.state(), "running"), "0");
    EXPECT_EQ(s.engine->request("p", "PLAY", {"v", "x.wav", "1"}),
              "RES\tp\tERR\tASIO natif non démarré\t");
    EXPECT_EQ(stateValue(stateOf(s.engine->request("stop", "STOP")), "running"), "0");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(readCallLog(s.log).leaks(), "");
}

// A driver resetting every few buffers while the parent sends requests
// without waiting: every request is answered once, in order, and after STOP
// no reset comes any more.
TEST(EngineRun, RequestsDuringResetsAreAnsweredOnceInOrder) {
    const Wav clip = makeClip(1, 48000, 4800, 0.2);
    const std::string path = saveClip(clip, "process-resets-clip.wav");
    Session s("fault.reset_at = 6");
    ASSERT_EQ(s.engine->request("l", "PRELOAD", {playPath(path)}), "RES\tl\tOK\tPRELOAD\t1");
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    ASSERT_TRUE(s.waitForEvents("DRIVER", 1));
    const int n = 300;
    // Ids are built by appending (GCC 12 warns falsely on "q" + string at -O3).
    const auto idOf = [](int i) {
        std::string id = "q";
        id += std::to_string(i);
        return id;
    };
    std::string batch;
    for (int i = 0; i < n; ++i) {
        const std::string id = idOf(i);
        if (i % 3 == 0)
            batch += "REQ\t" + id + "\tPLAY\tv\t" + playPath(path) + "\t0.5\n";
        else if (i % 3 == 1)
            batch += "REQ\t" + id + "\tSTATE\n";
        else
            batch += "REQ\t" + id + "\tPING\n";
    }
    s.engine->send(batch);
    for (int i = 0; i < n; ++i) {
        const std::optional<std::string> line = nextResponse(s);
        ASSERT_TRUE(line) << "no answer to q" << i;
        const std::vector<std::string> f = tabs(*line);
        ASSERT_GE(f.size(), 4u) << *line;
        EXPECT_EQ(f[1], idOf(i)) << *line;
        EXPECT_EQ(f[2], "OK") << *line;
        if (i % 3 == 1) {
            EXPECT_EQ(stateValue(f.at(4), "running"), "1") << *line;
        }
    }
    EXPECT_GE(s.events("DRIVER").size(), 1u);
    for (const std::string& e : s.events("DRIVER")) EXPECT_EQ(tabs(e).at(3), "reset") << e;
    EXPECT_EQ(stateValue(stateOf(s.engine->request("stop", "STOP")), "running"), "0");
    const size_t resets = s.events("DRIVER").size();
    EXPECT_EQ(s.engine->request("ping", "PING"),
              "RES\tping\tOK\tPING\tversion=2.2.4;engine=varnholt");
    EXPECT_EQ(s.events("DRIVER").size(), resets);
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(readCallLog(s.log).leaks(), "");
}

// Twenty resets in a row with voices sounding: each one a reset event with
// the engine running, the voices cut without end events, every driver
// object released once. The driver's log gives the time from each request
// to the first buffer of the new driver object.
TEST(EngineRun, TwentyResetsInARowWithVoicesSounding) {
    const Wav clip = makeClip(2, 48000, 4 * 48000, 0.2);
    const std::string path = saveClip(clip, "process-long-clip.wav");
    Session s("fault.reset_at = 16");
    ASSERT_EQ(s.engine->request("l", "PRELOAD", {playPath(path)}), "RES\tl\tOK\tPRELOAD\t1");
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    for (size_t k = 1; k <= 20; ++k) {
        ASSERT_EQ(s.engine->request("p", "PLAY", {"long", playPath(path), "0.5"}),
                  "RES\tp\tOK\tPLAY\t1");
        ASSERT_TRUE(s.waitForEvents("DRIVER", k));
        const std::vector<std::string> f = tabs(s.events("DRIVER")[k - 1]);
        ASSERT_EQ(f.size(), 5u);
        EXPECT_EQ(f[3], "reset");
        EXPECT_EQ(stateValue(f[4], "running"), "1");
        EXPECT_EQ(stateValue(f[4], "voices"), "0"); // cut by the restart
    }
    // "#N rebuilt frames=64 us=1234", logged at each new driver's first
    // buffer: the figure, printed, not judged. The last reset's event can
    // come before that buffer, so the log is waited for before STOP.
    const auto rebuiltTimes = [&] {
        std::vector<int64_t> us;
        std::ifstream in(hostPath(s.log));
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(" rebuilt ");
            if (at == std::string::npos || line.find("us=", at) == std::string::npos) continue;
            us.push_back(std::stoll(line.substr(line.find("us=", at) + 3)));
        }
        return us;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rebuiltTimes().size() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stateValue(stateOf(s.engine->request("stop", "STOP")), "running"), "0");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.events("TAVRI_DONE").size(), 0u);
    EXPECT_EQ(readCallLog(s.log).leaks(), "");

    std::vector<int64_t> us = rebuiltTimes();
    ASSERT_GE(us.size(), 20u);
    std::sort(us.begin(), us.end());
    std::printf("reset request to first buffer of the new driver (%zu resets): median %lld us, "
                "max %lld us\n",
                us.size(), static_cast<long long>(us[us.size() / 2]),
                static_cast<long long>(us.back()));
}

// The driver stops calling back with the voice-change queue full: a voice
// command is refused with "moteur audio bloqué" (after a short wait, never
// for ever), STOP completes, and a new START plays again.
TEST(EngineRun, AFullVoiceQueueWithoutCallbacksIsRefused) {
    const Wav clip = makeClip(1, 48000, 4800, 0.2);
    const std::string path = saveClip(clip, "process-blocked-clip.wav");
    Session s("pacing = fast\nmax_buffers = 20");
    ASSERT_EQ(s.engine->request("l", "PRELOAD", {playPath(path)}), "RES\tl\tOK\tPRELOAD\t1");
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (readCallLog(s.log).calls["limit"] == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(s.callbacks(), 20); // the device has gone quiet
    const std::string play = "REQ\tp\tPLAY\tv\t" + playPath(path) + "\t0.5\n";
    std::string batch;
    for (int i = 0; i < 1024; ++i) batch += play;
    s.engine->send(batch);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(nextResponse(s), "RES\tp\tOK\tPLAY\t1") << "PLAY " << i;
    const std::string blocked = "moteur audio bloqué";
    EXPECT_EQ(s.engine->request("p", "PLAY", {"v", playPath(path), "1"}),
              "RES\tp\tERR\t" + blocked + "\t");
    EXPECT_EQ(s.engine->request("g", "GAIN", {"v", "0.1"}), "RES\tg\tERR\t" + blocked + "\t");
    EXPECT_EQ(s.engine->request("s", "STOPVOICE", {"v"}), "RES\ts\tERR\t" + blocked + "\t");
    EXPECT_EQ(s.engine->request("a", "STOPALLVOICES"), "RES\ta\tERR\t" + blocked + "\t");
    EXPECT_EQ(stateValue(stateOf(s.engine->request("stop", "STOP")), "running"), "0");
    ASSERT_EQ(stateValue(stateOf(s.start()), "running"), "1");
    EXPECT_EQ(s.engine->request("p", "PLAY", {"v", playPath(path), "1"}), "RES\tp\tOK\tPLAY\t1");
    EXPECT_EQ(s.finish(), 0);
}

} // namespace
} // namespace vhtest
