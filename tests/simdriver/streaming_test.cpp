// A running device: callbacks on the driver's own thread at the paced rate,
// buffer halves alternating from 0, inputs carrying the configured signals in
// every sample format, and the capture holding what the host wrote.
#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "common/result_checks.hpp"
#include "common/wav_bytes.hpp"
#include "sim_support.hpp"
#include "wav.hpp"

namespace {
using vhtest::succeeded;

using simtest::ConfigScope;
using simtest::Recorder;
using simtest::Session;
using simtest::testDevices;

// The position in this array doubles as the channel number: typeList() writes the codes in this
// order, so channel i of a test gets kEngineCodes[i]. The loops below count to a literal 12 and
// kAmplitudes runs parallel, so a new code means changing those too.
const int32_t kEngineCodes[] = {0, 1, 2, 16, 17, 18, 19, 20, 24, 25, 26, 27};

// Seventeen significant digits are enough for a double to survive the trip through text and back.
// With fewer, an amplitude could come back slightly changed and the exact comparison of the burst
// test would fail.
std::string num(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Gives the codes as one blank-separated list, "0 1 2 16 ... 27 ", with a blank left at the end;
// it serves for input_types as well as output_types.
std::string typeList() {
    std::string s;
    for (int32_t t : kEngineCodes) s += std::to_string(t) + " ";
    return s;
}

TEST(SimStreaming, CallbacksComeFromTheDriversThreadAtThePacedRate) {
    // 480 frames at 48 kHz: one callback every 10 ms.
    ConfigScope scope(simtest::deviceHeader(0) + R"(buffer_min = 480
buffer_max = 480
buffer_preferred = 480
max_buffers = 12
log = ${LOG}
)");
    // Declared before the session, so it is destroyed after it and outlives whatever the session
    // still does with it on an early return.
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 2, 2, 480), 0);
    // Read before start(), so the measured times can only come out too long. A clock read after
    // start() could make a punctual callback look early.
    const auto before = Recorder::Clock::now();
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(12));
    s.close();

    // ASSERT rather than EXPECT, because the loop below indexes twelve entries of the recorder's
    // lists.
    ASSERT_EQ(recorder.switches, 12);
    for (int64_t n = 0; n < 12; ++n) {
        // The first check keeps the callbacks off the test's thread, the second holds them all to
        // one single thread.
        EXPECT_NE(recorder.threads[n], std::this_thread::get_id());
        EXPECT_EQ(recorder.threads[n], recorder.threads[0]);
        EXPECT_EQ(recorder.indices[n], n % 2);
        // Absolute deadlines: callback n+1 never before (n+1) periods.
        EXPECT_GE(recorder.arrivals[n] - before, std::chrono::milliseconds(10 * (n + 1))) << n;
    }
    // Loose: a loaded machine may run late, never early.
    EXPECT_LT(recorder.arrivals[11] - before, std::chrono::seconds(3));

    // The log: one outputReady per buffer, right after its callback, and
    // the limit noted once reached.
    auto log = simtest::readLog(scope.logPath());
    // Both callback names shrink to ">b" and outputReady to "ou", each followed by its buffer
    // number. A correct log therefore reads >b1, ou1, >b2, ou2 and so on, whichever of the two
    // callbacks the driver used.
    std::vector<std::string> sequence;
    for (const auto& e : log)
        if (e.call == ">bufferSwitchTimeInfo" || e.call == ">bufferSwitch" ||
            e.call == "outputReady")
            sequence.push_back(e.call.substr(0, 2) + e.arg("buffer"));
    ASSERT_EQ(sequence.size(), 24u);
    // The log numbers buffers from 1 while the vector counts from 0: buffer 3 has its callback at
    // entry 4 and its outputReady at entry 5.
    for (int n = 1; n <= 12; ++n) {
        EXPECT_EQ(sequence[static_cast<size_t>(2 * n - 2)], ">b" + std::to_string(n));
        EXPECT_EQ(sequence[static_cast<size_t>(2 * n - 1)], "ou" + std::to_string(n));
    }
    int limits = 0;
    for (const auto& e : log)
        if (e.call == "limit") ++limits;
    EXPECT_EQ(limits, 1);
}

TEST(SimStreaming, FastPacingDeliversTheBufferLimitExactly) {
    ConfigScope scope(simtest::deviceHeader(0) +
                      "pacing = fast\nmax_buffers = 300\nbuffer_min = 32\n");
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 0, 32), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(300));
    // waitFor(300) only shows that at least 300 callbacks came. The pause gives a surplus one time
    // to arrive, so that the count below can catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.close();
    EXPECT_EQ(recorder.switches, 300);
    // The host answered yes to time info: the sample positions advance a
    // buffer at a time.
    ASSERT_EQ(recorder.timeInfoSwitches, 300);
    // Positions count frames, not buffers: 0, 32, 64, up to 299 * 32 = 9568 in the last callback.
    for (int64_t n = 0; n < 300; ++n) EXPECT_EQ(recorder.timeInfoPositions[n], n * 32);
}

// One row pairs the configured callback mode with the host's answer about time info, and says
// which of the two callbacks must follow.
struct ModeCase {
    const char* mode;
    bool hostSupportsTimeInfo;
    bool expectTimeInfo;
};

class SimCallbackModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SimCallbackModes, WhichBufferSwitchIsCalled) {
    ConfigScope scope(simtest::deviceHeader(0) +
                      "pacing = fast\nmax_buffers = 5\ncallbacks = " + GetParam().mode + "\n");
    Recorder recorder;
    // Set before prepare() hands the recorder over, so the answer is already in place whenever the
    // driver asks for it.
    recorder.answerTimeInfo = GetParam().hostSupportsTimeInfo;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 1, 64), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(5));
    s.close();
    // It is all or nothing: five callbacks have arrived by now, so a count of 0 means they came
    // through the plain bufferSwitch, and a mixture of both fails either way.
    EXPECT_EQ(recorder.timeInfoSwitches, GetParam().expectTimeInfo ? 5 : 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, SimCallbackModes,
                         ::testing::Values(ModeCase{"auto", true, true},
                                           ModeCase{"auto", false, false},
                                           ModeCase{"switch", true, false},
                                           // bufferSwitchTimeInfo only, whatever the host says
                                           ModeCase{"timeinfo", false, true}));

// Values every format holds exactly.
const double kAmplitudes[] = {-1.0,  0.5,       -0.375, 0.123046875, 32767.0 / 32768,
                              -0.25, 0.0078125, -0.5,   0.75,        -0.9990234375,
                              0.25,  -0.0625};

TEST(SimStreaming, InputsCarryTheConfiguredBurstsInEverySampleType) {
    std::string config = simtest::deviceHeader(0) +
                         "pacing = fast\nmax_buffers = 8\nbuffer_min = 32\n" +
                         "inputs = 12\noutputs = 0\ninput_types = " + typeList() + "\n";
    // Each input has its own first frame (10 to 21) and its own amplitude, so a swapped channel or
    // a wrong conversion shows up as a wrong value. num() keeps the amplitude exact.
    for (int i = 0; i < 12; ++i)
        config += "input." + std::to_string(i) + " = bursts at=" + std::to_string(10 + i) +
                  ",200 length=37 period=300 shape=dc amplitude=" + num(kAmplitudes[i]) + "\n";
    ConfigScope scope(config);
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 12, 0, 64), 0);
    // Checks that the driver reports the configured types in channel order; otherwise the samples
    // below would be judged against the wrong format.
    for (size_t i = 0; i < 12; ++i) ASSERT_EQ(s.types[i], kEngineCodes[i]);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(8));
    s.close();
    for (size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE("type " + std::to_string(kEngineCodes[i]));
        const std::vector<double>& got = recorder.inputs[i];
        // Eight buffers of 64 frames make 512, long enough to see both bursts and the start of
        // their repeats at frames 310 to 321 and at 500.
        ASSERT_EQ(got.size(), 8u * 64);
        const int64_t start = 10 + static_cast<int64_t>(i);
        for (int64_t f = 0; f < 512; ++f) {
            // Bursts at start and at 200, each repeated 300 frames later.
            bool on = false;
            // The test f >= s0 is needed because % keeps the sign of a negative left side: at
            // frame 0 with s0 = 200 the remainder is -200, which is below 37 and would count as
            // on. For input 0, frame 310 gives 300 % 300 = 0, so the repeat begins there; frame
            // 347 gives 37 and is off again.
            for (int64_t s0 : {start, int64_t{200}})
                if (f >= s0 && (f - s0) % 300 < 37) on = true;
            ASSERT_EQ(got[static_cast<size_t>(f)], on ? kAmplitudes[i] : 0.0) << "frame " << f;
        }
    }
}

// Builds a mono PCM file: format tag 1, one channel, 2 bytes per frame, 16 bits per sample.
std::string pcm16Wav(const std::vector<int16_t>& samples, uint32_t rate) {
    using namespace vh::testing;
    return wave(fmtChunk(1, 1, rate, 2, 16) + chunk("data", pcm16(samples)));
}

TEST(SimStreaming, WavInputsLoopedAndOnce) {
    // The fixed seed gives the same samples on each run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> code(-32768, 32767);
    std::vector<int16_t> samples(100);
    for (int16_t& v : samples) v = static_cast<int16_t>(code(rng));
    const std::string wavPath = simtest::dataPath("streaming input.wav"); // a blank in the name
    simtest::writeFile(wavPath, pcm16Wav(samples, 48000));
    // The three inputs name one and the same file in three ways: by absolute path, through ${DIR},
    // and by bare name. The quotes keep the blank inside the name.
    ConfigScope scope(
        simtest::deviceHeader(0) + "pacing = fast\nmax_buffers = 5\nbuffer_min = 32\n" +
        "inputs = 3\noutputs = 0\ninput_types = 17 19 0\n" + "input.0 = wav \"" + wavPath +
        "\" loop\n" + "input.1 = wav \"${DIR}/streaming input.wav\" once\n" +
        "input.2 = wav \"streaming input.wav\" loop\n"); // relative to the configuration
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 3, 0, 64), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(5));
    s.close();
    // 320 frames are five buffers of 64, so the 100-frame file wraps at 100, 200 and 300, each
    // time inside a buffer. At frame 250 the looped inputs must give sample 50 and the one played
    // once must give silence.
    for (int64_t f = 0; f < 320; ++f) {
        const double looped = samples[static_cast<size_t>(f % 100)] / 32768.0;
        const double once = f < 100 ? samples[static_cast<size_t>(f)] / 32768.0 : 0.0;
        ASSERT_EQ(recorder.inputs[0][static_cast<size_t>(f)], looped) << f;
        ASSERT_EQ(recorder.inputs[1][static_cast<size_t>(f)], once) << f;
        ASSERT_EQ(recorder.inputs[2][static_cast<size_t>(f)], looped) << f;
    }
}

// 441 Hz at 44100 Hz makes a period of exactly 100 frames, so the 192 frames checked hold almost
// two periods. The tolerance of 1e-12 is far finer than a 32-bit float's step near 0.8 (about
// 6e-8), so the tone must arrive with double precision.
TEST(SimStreaming, ToneOnAFloatInput) {
    ConfigScope scope(simtest::deviceHeader(0) +
                      "pacing = fast\nmax_buffers = 3\nbuffer_min = 32\n" +
                      "inputs = 1\noutputs = 0\ninput_types = 20\nsample_rate = 44100\n" +
                      "input.0 = tone freq=441 amplitude=0.8\n");
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 0, 64), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(3));
    s.close();
    for (int64_t f = 0; f < 192; ++f)
        ASSERT_NEAR(recorder.inputs[0][static_cast<size_t>(f)],
                    0.8 *
                        std::sin(2 * 3.14159265358979323846 * 441 * static_cast<double>(f) / 44100),
                    1e-12)
            << f;
}

// The value depends on nothing but output and frame, so the test can compute it again for
// comparison. Adding the output number shifts the phase by one radian per channel, which makes
// swapped channels visible.
double written(int32_t output, int64_t frame) {
    // Both signs, past full scale on purpose: the clamp is the host's.
    return std::sin(0.37 * static_cast<double>(frame) + output) * 1.1;
}

TEST(SimStreaming, TheCaptureHoldsWhatTheHostWroteInEverySampleType) {
    ConfigScope scope(simtest::deviceHeader(0) +
                      "pacing = fast\nmax_buffers = 6\nbuffer_min = 32\n" +
                      "inputs = 1\noutputs = 13\noutput_types = " + typeList() +
                      "\ncapture = ${CAPTURE}\nsample_rate = 44100\n");
    Recorder recorder;
    recorder.outputValue = written;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 12, 64), 0); // the 13th output stays closed
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(6));
    s.close();
    auto wav = simdriver::readWav(scope.capturePath());
    ASSERT_TRUE(wav.ok()) << wav.error();
    const simdriver::WavData& w = wav.value();
    // The capture has a channel for each of the 13 configured outputs, not just for the 12 that
    // were opened.
    EXPECT_EQ(w.channels, 13);
    EXPECT_EQ(w.sampleRate, 44100);
    EXPECT_EQ(w.bitsPerSample, 64);
    ASSERT_EQ(w.frames, 6 * 64);
    for (int32_t o = 0; o < 12; ++o) {
        SCOPED_TRACE("type " + std::to_string(kEngineCodes[o]));
        // The raw value would be the wrong expectation: it goes past full scale, and a sample type
        // may not hold it exactly. engineWritten() therefore gets the type code of the channel
        // along with it.
        for (int64_t f = 0; f < w.frames; ++f)
            ASSERT_EQ(w.at(f, o), simtest::engineWritten(written(o, f), kEngineCodes[o])) << f;
    }
    // The output that was never opened must appear as silence, from the first frame to the last.
    for (int64_t f = 0; f < w.frames; ++f) ASSERT_EQ(w.at(f, 12), 0.0);
}

TEST(SimStreaming, WithoutOutputReadyTheHalfGoesOutAtTheNextPeriod) {
    // 1 ms periods; the host writes but never says it is ready.
    ConfigScope scope(simtest::deviceHeader(0) + "buffer_min = 64\nsample_rate = 64000\n" +
                      "max_buffers = 5\noutputs = 1\ncapture = ${CAPTURE}\n");
    Recorder recorder;
    recorder.callOutputReady = false;
    // Only the first buffer carries 0.5, so a capture that is late or early by one half breaks at
    // frame 64.
    recorder.outputValue = [](int32_t, int64_t frame) { return frame < 64 ? 0.5 : -0.25; };
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 1, 64), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(5));
    // The fifth half goes out a period after its callback. Closing at once could cut it off, and
    // the 5 * 64 frames expected below include it; 20 ms leave room for twenty periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.close();
    auto wav = simdriver::readWav(scope.capturePath());
    ASSERT_TRUE(wav.ok()) << wav.error();
    ASSERT_EQ(wav.value().frames, 5 * 64);
    for (int64_t f = 0; f < 5 * 64; ++f) ASSERT_EQ(wav.value().at(f, 0), f < 64 ? 0.5 : -0.25) << f;
}

TEST(SimStreaming, SamplePositionFromInsideTheCallback) {
    ConfigScope scope(simtest::deviceHeader(0) + "pacing = fast\nmax_buffers = 6\n");
    Recorder recorder;
    Session s;
    // Filled on the driver's thread without a lock. The atomic counter goes up after each
    // push_back, so once the test has read 6 from it, all six entries are visible here.
    std::vector<int64_t> positions;
    // Counted once the call is done: the recorder counts a callback before
    // this runs, and the driver must not be stopped in the middle of it.
    std::atomic<int> asked{0};
    recorder.inCallback = [&](int32_t) {
        uint32_t position[2] = {}, stamp[2] = {};
        EXPECT_EQ(simtest::callSlot(s.driver.get(), vh::SlotGetSamplePosition,
                                    simtest::word(position), simtest::word(stamp)),
                  0);
        // The position comes as two 32-bit words, the high one first: {1, 0} means 4294967296. The
        // widening has to come before the shift, as shifting a 32-bit value by 32 is undefined.
        positions.push_back(static_cast<int64_t>((uint64_t{position[0]} << 32) | position[1]));
        asked.fetch_add(1);
    };
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 1, 128), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(6));
    // The deadline turns a missing callback into a failed check instead of a test that hangs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (asked.load() < 6 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(asked.load(), 6);
    s.close();
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 128, 256, 384, 512, 640}));
}

// Under Wine the process works in C:\ here, so a Unix path of the
// configuration that the driver did not convert would name a folder that
// does not exist; natively the root changes nothing for absolute paths.
TEST(SimStreaming, UnixPathsOfTheConfigurationWorkFromAnyFolder) {
    // The working folder belongs to the whole process, so later tests would inherit the change.
    // The destructor puts it back even when a failed ASSERT leaves the test early.
    struct Restore {
        std::filesystem::path folder = std::filesystem::current_path();
        ~Restore() { std::filesystem::current_path(folder); }
    } restore;
#ifdef _WIN32
    std::filesystem::current_path("C:\\");
#else
    std::filesystem::current_path("/");
#endif
    const std::string wavPath = simtest::dataPath("unix path input.wav");
    // Divided by 32768 these two samples are 0.5 and -0.25, the values expected from the input
    // below.
    simtest::writeFile(wavPath, pcm16Wav({16384, -8192}, 48000));
    {
        ConfigScope scope(simtest::deviceHeader(0) + "pacing = fast\nmax_buffers = 2\n" +
                          "inputs = 1\noutputs = 1\nlog = ${LOG}\ncapture = ${CAPTURE}\n" +
                          "input.0 = wav \"" + wavPath + "\" loop\n");
        // Makes sure the configuration really holds a Unix path; with any other kind the test
        // would prove nothing.
        ASSERT_EQ(scope.logPath()[0], '/');
        Recorder recorder;
        recorder.outputValue = [](int32_t, int64_t) { return 0.5; };
        Session s;
        ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
        ASSERT_EQ(s.prepare(recorder, 1, 1, 64), 0);
        ASSERT_EQ(s.driver.start(), 0);
        ASSERT_TRUE(recorder.waitFor(2));
        s.close();
        EXPECT_EQ(recorder.inputs[0][0], 0.5);
        EXPECT_EQ(recorder.inputs[0][1], -0.25);
        EXPECT_FALSE(simtest::readLog(scope.logPath()).empty());
        auto wav = simdriver::readWav(scope.capturePath());
        ASSERT_TRUE(wav.ok()) << wav.error();
        EXPECT_EQ(wav.value().frames, 128);
    }
}

TEST(SimStreaming, StopEndsTheCallbacksAndAStartBeginsAgainAtHalfZero) {
    ConfigScope scope(simtest::deviceHeader(0) + "buffer_min = 64\nsample_rate = 64000\n"); // 1 ms
    Recorder recorder;
    Session s;
    ASSERT_TRUE(succeeded(s.open(testDevices()[0].clsid)));
    ASSERT_EQ(s.prepare(recorder, 1, 1, 64), 0);
    ASSERT_EQ(s.driver.start(), 0);
    ASSERT_TRUE(recorder.waitFor(3));
    // stop() and not close(): the buffers stay prepared, so start() can follow below without
    // another prepare().
    ASSERT_EQ(s.driver.stop(), 0);
    int64_t atStop;
    {
        // The session is still open here, so the counter is read under the recorder's mutex,
        // unlike in the tests that close first.
        std::lock_guard<std::mutex> lock(recorder.mutex);
        atStop = recorder.switches;
    }
    // About thirty periods of 1 ms, so callbacks that went on after stop() would show in the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(recorder.switches, atStop);
    }
    ASSERT_EQ(s.driver.start(), 0);
    // The recorder keeps counting across the stop, so three new callbacks mean atStop + 3 in
    // total.
    ASSERT_TRUE(recorder.waitFor(atStop + 3));
    s.close();
    // Entry atStop is the first callback after the restart. If three came before the stop, plain
    // alternation would go on with half 1 at entry 3, but a fresh start must give 0.
    EXPECT_EQ(recorder.indices[static_cast<size_t>(atStop)], 0);
    EXPECT_EQ(recorder.indices[static_cast<size_t>(atStop + 1)], 1);
}

} // namespace
