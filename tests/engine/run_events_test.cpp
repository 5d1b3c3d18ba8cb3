// A run's events stay in that run: every edge and finished voice of the
// buffers before STOP is written before STOP's answer, even when the parent
// reads slowly and the report thread is held on a full output pipe while the
// stop sequence runs; nothing of a run comes after it.
//
// The engine runs on a driverless buffer table and this test is its driver:
// it runs each buffer cycle itself, so a hit lands exactly where it should
// (after the report thread has been caught in a write) on any machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include "common/wav_bytes.hpp"
#include "engine/host.hpp"
#include "engine/sample_codec.hpp"
#include "host_os.hpp"
#include "protocol/line_writer.hpp"
#include "reporting/stdout_capture.hpp"
#include "simdriver/sim_support.hpp"
#include "support/rounding.hpp"

namespace vh::enginetest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Standard output into a small pipe that only this test reads, and only when
// it chooses to: a line longer than the pipe holds keeps its writer waiting
// until the test reads on. Nothing else may print meanwhile (a test failure
// printed into an unread pipe would hold the test itself), so the test
// notes its findings and asserts once the output is back.
class HeldOutput {
  public:
    HeldOutput() {
        std::fflush(stdout);
#ifdef _WIN32
        HANDLE r, w;
        // Roomy: here the reader only sees what a pipe holds (PeekNamedPipe
        // does not count a pending write), so no write may wait for it.
        if (!CreatePipe(&r, &w, nullptr, 1 << 20)) throw std::runtime_error("CreatePipe");
        read_ = reinterpret_cast<intptr_t>(r);
        write_ = reinterpret_cast<intptr_t>(w);
        saved_ = reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
        SetStdHandle(STD_OUTPUT_HANDLE, w);
#else
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096); // the smallest
        capacity = static_cast<size_t>(std::max(::fcntl(fds[1], F_GETPIPE_SZ), 4096));
        read_ = fds[0];
        write_ = fds[1];
        saved_ = ::dup(1);
        ::dup2(fds[1], 1);
#endif
    }
    ~HeldOutput() {
        std::fflush(stdout);
#ifdef _WIN32
        SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
        CloseHandle(reinterpret_cast<HANDLE>(write_));
        CloseHandle(reinterpret_cast<HANDLE>(read_));
#else
        ::dup2(static_cast<int>(saved_), 1);
        ::close(static_cast<int>(saved_));
        ::close(static_cast<int>(write_));
        ::close(static_cast<int>(read_));
#endif
    }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    // Reads on until what was read holds `needle` at or after `from`; its
    // position, or npos when nothing more came within 20 s.
    size_t readUntil(const std::string& needle, size_t from) {
        const auto end = Clock::now() + 20s;
        for (;;) {
            const size_t at = text.find(needle, from);
            if (at != std::string::npos) return at;
            if (!readSome(end)) return std::string::npos;
        }
    }

    std::string text;       // everything read so far
    size_t capacity = 4096; // what the pipe holds

  private:
    // Reads what the pipe holds, waiting for something until `end`.
    bool readSome(Clock::time_point end) {
        char buf[65536];
#ifdef _WIN32
        HANDLE r = reinterpret_cast<HANDLE>(read_);
        DWORD avail = 0;
        while (PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr) && avail == 0) {
            if (Clock::now() > end) return false;
            Sleep(1);
        }
        DWORD n = 0;
        if (!ReadFile(r, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0)
            return false;
#else
        pollfd p{static_cast<int>(read_), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        const ssize_t n = ::read(static_cast<int>(read_), buf, sizeof buf);
        if (n <= 0) return false;
#endif
        text.append(buf, static_cast<size_t>(n));
        return true;
    }

    intptr_t read_ = -1, write_ = -1, saved_ = -1;
};

constexpr int64_t kFrames = 64;
constexpr int64_t kClipFrames = 16;

// An engine on one input and two outputs of plain arrays, a level trigger
// on the input bound to a short clip, frames on every event line.
class DriverlessRun {
  public:
    explicit DriverlessRun(const std::string& clipPath) : clip_(clipPath) {
        h.session.driverless(48000);
        h.setTimeline(true);
        // Retrigger time 1 ms: every run's one hit is an onset.
        if (h.setTriggers("1,1,20,20000,35,1,1") != 0) throw std::runtime_error("TRIGGERS");
        if (!h.bind(1, "hit", clip_, 1, 1, false).ok()) throw std::runtime_error("BIND");
        input_.assign(2 * kFrames, 0);
        outputs_.assign(2, std::vector<double>(2 * kFrames, 0.0));
    }

    // The steps of START on a fresh driverless table (STOP dropped the last).
    void start() {
        BufferTable& t = h.session.driverless();
        t.frames = kFrames;
        t.firstChannel = 0;
        t.inputChannels = 1;
        t.outputChannels = 2;
        asioBufferInfo in;
        in.IsInput = 1;
        in.ChannelNum = 0;
        in.Buffer0 = reinterpret_cast<uintptr_t>(input_.data());
        in.Buffer1 = reinterpret_cast<uintptr_t>(input_.data() + kFrames);
        t.buffers.push_back(in);
        t.sampleTypes.push_back(Int32LSB);
        for (int k = 0; k < 2; ++k) {
            asioBufferInfo out;
            out.ChannelNum = k;
            out.Buffer0 = reinterpret_cast<uintptr_t>(outputs_[k].data());
            out.Buffer1 = reinterpret_cast<uintptr_t>(outputs_[k].data() + kFrames);
            t.buffers.push_back(out);
            t.sampleTypes.push_back(Float64LSB);
        }
        h.beginRun();
        half_ = 0;
    }

    // One buffer cycle, silent or with a 1 kHz hit at half scale.
    void cycle(bool hit) {
        int32_t* samples = input_.data() + half_ * kFrames;
        for (int64_t j = 0; j < kFrames; ++j)
            samples[j] = hit ? roundToInt32(0.5 *
                                            std::sin(6.283185307179586 * 1000.0 *
                                                     static_cast<double>(j) / 48000.0) *
                                            2147483647.0)
                             : 0;
        h.cycle.run(static_cast<uintptr_t>(half_));
        half_ ^= 1;
    }

    Status play(const std::string& id) { return h.play(id, clip_, 1.0); }

    host h;

  private:
    std::string clip_;
    std::vector<int32_t> input_;
    std::vector<std::vector<double>> outputs_;
    int half_ = 0;
};

std::string clipFile() {
    const std::string path = simtest::dataPath("run-events-clip.wav");
    const std::vector<float> samples(kClipFrames, 0.25f);
    simtest::writeFile(path, testing::wave(testing::fmtChunk(3, 1, 48000, 4, 32) +
                                           testing::chunk("data", testing::rawBytes(samples))));
    return simdriver::os::hostPath(path);
}

std::vector<std::string> splitAt(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
        out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
}

// One run's events as read, between the previous STOP's answer and its own:
// the frames of position 1's onsets and of the finished voices.
struct RunEvents {
    std::vector<int64_t> onsets, hitsDone, bigDone;
    int others = 0; // finished voices of no id played here
};

RunEvents eventsIn(const std::string& text, const std::string& bigId) {
    RunEvents got;
    for (const std::string& line : splitAt(text, '\n')) {
        const std::vector<std::string> f = vhtest::tabFields(line);
        if (f.size() == 4 && f[0] == "EV" && f[1] == "EDGES") {
            for (const std::string& item : splitAt(f[3], ',')) {
                const std::vector<std::string> p = splitAt(item, ':'); // position:code:level:frame
                if (p.size() == 4 && p[0] == "1" && p[1] == "1")
                    got.onsets.push_back(std::stoll(p[3]));
            }
        } else if (f.size() == 5 && f[0] == "EV" && f[1] == "TAVRI_DONE") {
            if (f[3] == "hit")
                got.hitsDone.push_back(std::stoll(f[4]));
            else if (f[3] == bigId)
                got.bigDone.push_back(std::stoll(f[4]));
            else
                ++got.others;
        }
    }
    return got;
}

// 1,000 runs, each ended with its hit in its very last buffer while the
// report thread is held in a write to the full pipe; the parent reads on
// only once the stop sequence has cleared the running flag. Every run's
// onset and finished voices must come before that STOP's answer, and the
// next run must show none of them: each run puts its hit on another frame.
// A run's first buffer (a release, a finished voice) runs before START's
// answer is written; its events still come after that answer.
TEST(RunEvents, EveryEventOfARunComesBeforeItsStopsAnswer) {
    constexpr int kRuns = 1000;
    const std::string clip = clipFile();

    std::string bigId;
    int early = 0;   // runs with events before their START's answer
    int late = 0;    // events of a run read after its STOP's answer
    int missing = 0; // runs whose events were not all there by their STOP's answer
    std::string problem;
    {
        DriverlessRun run(clip);
        HeldOutput out;
        // Longer than the pipe holds, twice over: the report thread's write
        // of its line waits for the reader even once the start of the line
        // has been read. (Not under Windows, see HeldOutput: there the order
        // is checked without the held write, which the process tests show.)
#ifdef _WIN32
        bigId = "big" + std::string(64, 'x');
#else
        bigId = "big" + std::string(4 * out.capacity, 'x');
#endif
        size_t runFrom = 0; // where the run's lines begin in out.text
        // Writes START's answer as the command thread does, then begins the
        // run's events; reads up to that answer, which must follow the last
        // run's STOP answer directly.
        auto openRun = [&](const std::string& id) {
            const std::string answer = "RES\t" + id + "\tOK\tSTATE";
            // On the command thread's own: a write may wait for the reader
            // (under Wine every line waits until it is read).
            std::thread command([&] {
                writeLine(answer);
                run.h.beginEvents();
            });
            const size_t at = out.readUntil(answer + "\n", runFrom);
            command.join();
            if (at == std::string::npos) return at;
            early += out.text.substr(runFrom, at - runFrom).find("EV\t") != std::string::npos;
            runFrom = at + answer.size() + 1;
            return runFrom;
        };
        for (int k = 0; k < kRuns && problem.empty(); ++k) {
            run.start();
            if (!run.play(bigId).ok()) {
                problem = "PLAY refused in run " + std::to_string(k);
                break;
            }
            run.cycle(false); // the long id's voice ends here
            // START's answer, and only then the run's events.
            const size_t opened = openRun("start" + std::to_string(k));
            if (opened == std::string::npos) {
                problem = "no answer to START in run " + std::to_string(k);
                break;
            }
            // Catch the report thread in the write of that line: once its
            // start is read, the rest cannot fit and the writer waits.
            const size_t line = out.readUntil("\tbigxxxxxxxx", runFrom);
            if (line == std::string::npos) {
                problem = "no finished voice line in run " + std::to_string(k);
                break;
            }
            // Some silent buffers, then the hit in the run's last buffer.
            const int silent = 1 + k % 4;
            for (int i = 0; i < silent; ++i) run.cycle(false);
            run.cycle(true);
            const int64_t hitFrame = (1 + silent) * kFrames;

            // STOP, as the command thread runs it and then answers.
            const std::string answer = "RES\tstop" + std::to_string(k) + "\tOK\tSTATE";
            std::thread command([&] {
                run.h.stop();
                writeLine(answer);
            });
            // The parent reads on only when the flag is clear.
            const auto end = Clock::now() + 20s;
            while (run.h.cycle.running() && Clock::now() < end) std::this_thread::yield();
            const size_t answered = out.readUntil(answer + "\n", runFrom);
            command.join();
            if (answered == std::string::npos) {
                problem = "no answer to STOP in run " + std::to_string(k);
                break;
            }

            const RunEvents got = eventsIn(out.text.substr(runFrom, answered - runFrom), bigId);
            runFrom = answered + answer.size() + 1;
            bool complete = got.bigDone == std::vector<int64_t>{kClipFrames} && got.others == 0;
            for (int64_t f : got.onsets) {
                if (f == hitFrame) continue;
                ++late;
                complete = false;
            }
            for (int64_t f : got.hitsDone) {
                if (f == hitFrame + kClipFrames) continue;
                ++late;
                complete = false;
            }
            if (std::count(got.onsets.begin(), got.onsets.end(), hitFrame) != 1 ||
                std::count(got.hitsDone.begin(), got.hitsDone.end(), hitFrame + kClipFrames) != 1)
                complete = false;
            missing += complete ? 0 : 1;
        }
        // What the last run could still leave behind comes with a next one.
        if (problem.empty()) {
            run.start();
            if (openRun("after") == std::string::npos) problem = "no answer to the last START";
            const std::string answer = "RES\tstop-after\tOK\tSTATE";
            std::thread command([&] {
                run.h.stop();
                writeLine(answer);
            });
            const size_t answered = out.readUntil(answer + "\n", runFrom);
            command.join();
            if (answered == std::string::npos) {
                problem = "no answer to the last STOP";
            } else {
                const RunEvents got = eventsIn(out.text.substr(runFrom, answered - runFrom), bigId);
                late +=
                    static_cast<int>(got.onsets.size() + got.hitsDone.size() + got.bigDone.size()) +
                    got.others;
            }
        }
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(early, 0) << "runs with events before their START's answer";
    EXPECT_EQ(late, 0) << "events written after their run's STOP answer";
    EXPECT_EQ(missing, 0) << "runs of " << kRuns
                          << " without all their events before STOP's answer";
}

} // namespace
} // namespace vh::enginetest
