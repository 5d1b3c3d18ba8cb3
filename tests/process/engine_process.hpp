#pragma once
// Runs the engine as a child process with pipes, as a parent application
// does: the native binary here, engine.exe when this test runs under Wine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vhtest {

using namespace std::chrono_literals;

// The engine binary this test binary was built with.
std::string enginePath();

class EngineProcess {
  public:
    // extraEnv: NAME=value pairs added to the child's environment.
    // stderrPath: a file (a path this process opens) that receives the
    // child's standard error in place of this process's own.
    // outputPipeBytes: what the pipe of the child's standard output holds
    // (0: the system's default), for a parent that reads slowly.
    explicit EngineProcess(const std::vector<std::string>& extraEnv = {},
                           const std::string& stderrPath = {}, size_t outputPipeBytes = 0);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    void send(std::string_view bytes);
    void sendLine(std::string_view line) { send(std::string(line) + "\n"); }
    void closeStdin();
    // Stops listening, as a parent that closes its end of the engine's
    // standard output: the reader thread closes the pipe once the engine's
    // next line wakes it (send a request to bring one), and outputEnded()
    // turns true. Later lines of the engine go nowhere.
    void closeStdout();

    // The next line of standard output without its LF; nullopt on timeout or
    // when the output has ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 20s);
    // The next line with the moment the reader thread received it, for
    // latency measurements.
    struct TimedLine {
        std::string text;
        std::chrono::steady_clock::time_point arrived;
    };
    std::optional<TimedLine> readTimedLine(std::chrono::milliseconds timeout = 20s);
    // Sends "REQ\t<id>\t<command>[\t<args>]" and returns the response line
    // answering it; event lines read meanwhile are kept in events().
    std::string request(std::string_view id, std::string_view command,
                        const std::vector<std::string>& args = {},
                        std::chrono::milliseconds timeout = 30s);
    // Next line that starts with prefix (others go to events()).
    std::optional<std::string> waitFor(std::string_view prefix,
                                       std::chrono::milliseconds timeout = 20s);
    std::vector<std::string>& events() { return events_; }

    // Waits for the process to end; its exit status, or -1 on timeout.
    int wait(std::chrono::milliseconds timeout = 30s);
    // Ends the input, keeps the lines still coming in events(), and waits:
    // the exit status, or -1 on timeout.
    int finish();
    bool outputEnded();

    // A parent that stops reading: once the output received holds `text`
    // (a whole line or the start of one), nothing more is read until
    // readOn(), and the engine's writes wait when the pipe is full.
    void holdAfter(const std::string& text);
    // Whether the reading has stopped; waits up to the timeout.
    bool held(std::chrono::milliseconds timeout = 20s);
    void readOn();

  private:
    void readerLoop();
    void received(const char* bytes, size_t n);
    void ended();
    void waitWhileHeld();

    intptr_t stdinWrite_ = -1;
    intptr_t stdoutRead_ = -1;
    intptr_t process_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    std::deque<std::chrono::steady_clock::time_point> arrivals_; // one per line
    std::string partial_;
    bool ended_ = false;
    std::atomic<bool> dropOutput_{false};
    std::string holdText_; // under mu_
    bool holding_ = false; // under mu_
    std::vector<std::string> events_;
};

std::vector<std::string> split(std::string_view s, char sep);

} // namespace vhtest
