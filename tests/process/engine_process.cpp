/*
 * Starts the engine as a child process with its stdin and stdout on pipes and turns what it prints
 * into a queue of whole lines. One reader thread per object fills the queue under mu_ and signals
 * cv_, while the test's thread sends requests and takes lines out. A request waits for the next
 * RES line and sets the lines before it aside as events. A test can also hold the reader thread,
 * so that unread output stays in the pipe. The Windows and POSIX halves supply starting, writing,
 * reading and ending the process; the rest is shared.
 */
#include "engine_process.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

#include "common/host_path.hpp"

namespace vhtest {

std::string enginePath() {
    return vh::testing::hostPathBackslashed(ENGINE_EXE);
}

// Empty fields are kept: n separators always give n + 1 fields, so "a\t\tb" gives three and an
// empty input gives one empty field. The result is never empty, and callers may take back() at
// once.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        if (at == std::string_view::npos) {
            out.emplace_back(s.substr(from));
            return out;
        }
        out.emplace_back(s.substr(from, at - from));
        from = at + 1;
    }
}

// Whole lines go to the list with their arrival time; a partial line waits
// for the rest.
void EngineProcess::received(const char* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    partial_.append(bytes, n);
    size_t lf;
    while ((lf = partial_.find('\n')) != std::string::npos) {
        // When the text is absent, find gives npos, which is larger than any lf, so the test
        // fails. A text that starts after this line feed is left to a later pass: with "ab\ncd"
        // and the text "cd", 3 < 2 is false here.
        if (!holdText_.empty() && partial_.find(holdText_) < lf) holding_ = true;
        lines_.push_back(partial_.substr(0, lf));
        arrivals_.push_back(std::chrono::steady_clock::now());
        partial_.erase(0, lf + 1);
    }
    // The text may stand in a line that has not ended yet, so the hold need not wait for a line
    // feed. A text split over two reads is found too, because partial_ still has its first half.
    if (!holdText_.empty() && partial_.find(holdText_) != std::string::npos) holding_ = true;
    // The text triggers one hold only; after readOn() a repeat of it passes.
    if (holding_) holdText_.clear();
    cv_.notify_all();
}

// Looks through what has arrived but was not yet taken out; lines already returned by readLine()
// no longer count. A read in progress still delivers its bytes, as the reader checks the hold only
// before the next one.
void EngineProcess::holdAfter(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    bool seen = partial_.find(text) != std::string::npos;
    for (const std::string& line : lines_) seen = seen || line.find(text) != std::string::npos;
    if (seen)
        holding_ = true; // already here: the reading stops now
    else
        holdText_ = text;
}

// False means that the text did not turn up within the timeout.
bool EngineProcess::held(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return holding_; });
}

// Ends a hold and also cancels one whose text has not come yet.
void EngineProcess::readOn() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    holdText_.clear();
    cv_.notify_all();
}

// Called before each read. While it blocks, nobody empties the pipe, so once that is full the
// engine's own writes to it block.
void EngineProcess::waitWhileHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !holding_; });
}

// Wakes waiting readers at once instead of letting them run into their timeouts. Bytes left in
// partial_ without a line feed never become a line.
void EngineProcess::ended() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
}

// End of input comes first so that the engine can finish; the remaining lines then go to events_
// until the output ends or stays silent for 5 s. The result is that of wait(), so -1 means still
// running.
int EngineProcess::finish() {
    closeStdin();
    while (auto line = readLine(5s)) events_.push_back(*line);
    return wait();
}

#ifdef _WIN32

EngineProcess::EngineProcess(const std::vector<std::string>& extraEnv,
                             const std::string& stderrPath, size_t outputPipeBytes) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE errFile = INVALID_HANDLE_VALUE;
    if (!stderrPath.empty()) {
        errFile = CreateFileA(stderrPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (errFile == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFile " + stderrPath);
    }
    HANDLE inRead, inWrite, outRead, outWrite;
    if (!CreatePipe(&inRead, &inWrite, &sa, 0) ||
        !CreatePipe(&outRead, &outWrite, &sa, static_cast<DWORD>(outputPipeBytes)))
        throw std::runtime_error("CreatePipe");
    // The child must not inherit the parent's ends. With its own copy of inWrite it would never
    // see the end of its input after closeStdin().
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    // The variables go to the child only: this process's own values are put
    // back once the child has started.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const std::string& kv : extraEnv) {
        const size_t eq = kv.find('=');
        std::string name = kv.substr(0, eq);
        std::optional<std::string> old;
        // The first call returns the size with the terminating zero, the second the length without
        // it: for "abc" 4, then 3. A variable that is not set gives 0 and is saved as having no
        // value.
        if (DWORD n = GetEnvironmentVariableA(name.c_str(), nullptr, 0); n > 0) {
            std::string value(n, '\0');
            value.resize(GetEnvironmentVariableA(name.c_str(), value.data(), n));
            old = std::move(value);
        }
        SetEnvironmentVariableA(name.c_str(), kv.substr(eq + 1).c_str());
        saved.emplace_back(std::move(name), std::move(old));
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = errFile != INVALID_HANDLE_VALUE ? errFile : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string cmd = enginePath();
    cmd.insert(0, 1, '"');
    cmd.push_back('"');
    const bool started =
        CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // Goes backwards so that a name given twice ends with its first saved value, the original one.
    // A null value removes a variable that was not set before.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        SetEnvironmentVariableA(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    if (errFile != INVALID_HANDLE_VALUE) CloseHandle(errFile);
    if (!started) throw std::runtime_error("CreateProcess " + cmd);
    CloseHandle(pi.hThread);
    // The child has its own copies of these ends. If the parent kept outWrite open, the reader
    // would never see the end of the output.
    CloseHandle(inRead);
    CloseHandle(outWrite);
    stdinWrite_ = reinterpret_cast<intptr_t>(inWrite);
    stdoutRead_ = reinterpret_cast<intptr_t>(outRead);
    process_ = reinterpret_cast<intptr_t>(pi.hProcess);
    reader_ = std::thread([this] { readerLoop(); });
}

// A write may take only part of the bytes, hence the loop. A failed write drops the rest without
// an error; the test notices by the missing answer.
void EngineProcess::send(std::string_view bytes) {
    if (stdinWrite_ == -1) return;
    while (!bytes.empty()) {
        DWORD n = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(stdinWrite_), bytes.data(),
                       static_cast<DWORD>(bytes.size()), &n, nullptr))
            return;
        bytes.remove_prefix(n);
    }
}

// The -1 marks the pipe as closed, so a second call, such as the destructor's after finish(), does
// nothing.
void EngineProcess::closeStdin() {
    if (stdinWrite_ != -1) CloseHandle(reinterpret_cast<HANDLE>(stdinWrite_));
    stdinWrite_ = -1;
}

void EngineProcess::readerLoop() {
    char buf[65536];
    for (;;) {
        waitWhileHeld();
        DWORD n = 0;
        HANDLE h = reinterpret_cast<HANDLE>(stdoutRead_);
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
        // The reader thread closes the handle itself, between two reads, and the bytes just read
        // are dropped.
        if (dropOutput_) {
            CloseHandle(h);
            stdoutRead_ = -1;
            break;
        }
        received(buf, n);
    }
    ended();
}

// Returns -1 while the process still runs. The exit code is kept, so later calls return it at
// once.
int EngineProcess::wait(std::chrono::milliseconds timeout) {
    if (exited_) return exitCode_;
    HANDLE p = reinterpret_cast<HANDLE>(process_);
    if (WaitForSingleObject(p, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    exited_ = true;
    exitCode_ = static_cast<int>(code);
    return exitCode_;
}

EngineProcess::~EngineProcess() {
    readOn(); // a test that failed while holding the output
    closeStdin();
    if (wait(30s) == -1) TerminateProcess(reinterpret_cast<HANDLE>(process_), 99);
    // The join comes after the process has ended or been terminated, since a reader blocked in a
    // read returns only when the pipe's other end closes.
    if (reader_.joinable()) reader_.join();
    if (stdoutRead_ != -1) CloseHandle(reinterpret_cast<HANDLE>(stdoutRead_));
    CloseHandle(reinterpret_cast<HANDLE>(process_));
}

#else

EngineProcess::EngineProcess(const std::vector<std::string>& extraEnv,
                             const std::string& stderrPath, size_t outputPipeBytes) {
    int in[2], out[2];
    // The flag closes these descriptors in every child at exec, so none holds a spare end of a
    // pipe. The copies that dup2 makes at 0 and 1 do not carry it and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (outputPipeBytes > 0) ::fcntl(out[0], F_SETPIPE_SZ, static_cast<int>(outputPipeBytes));
    std::vector<std::string> env;
    // An extra entry replaces one of the same name: the child would read the
    // first of two.
    auto replaced = [&](const char* entry) {
        for (const std::string& kv : extraEnv) {
            const size_t eq = kv.find('=');
            // Comparing eq + 1 characters includes the '=': "PATH=x" replaces "PATH=y" but not
            // "PATHS=y".
            if (std::strncmp(entry, kv.c_str(), eq + 1) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!replaced(*e)) env.emplace_back(*e);
    for (const std::string& kv : extraEnv) env.push_back(kv);
    // The pointers are taken only once env is complete, because a growing vector may move its
    // strings.
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!stderrPath.empty())
        posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    std::string path = enginePath();
    char* argv[] = {path.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data()) != 0)
        throw std::runtime_error("spawn " + path);
    // The child's pipe ends are closed next: as long as the parent held out[1], read would never
    // report the end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdinWrite_ = in[1];
    stdoutRead_ = out[0];
    process_ = pid;
    // Applies to the whole test process: writing to an engine that has exited then fails in send()
    // instead of killing the tests.
    std::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this] { readerLoop(); });
}

void EngineProcess::send(std::string_view bytes) {
    while (stdinWrite_ != -1 && !bytes.empty()) {
        ssize_t n = ::write(static_cast<int>(stdinWrite_), bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void EngineProcess::closeStdin() {
    if (stdinWrite_ != -1) ::close(static_cast<int>(stdinWrite_));
    stdinWrite_ = -1;
}

void EngineProcess::readerLoop() {
    char buf[65536];
    for (;;) {
        waitWhileHeld();
        ssize_t n = ::read(static_cast<int>(stdoutRead_), buf, sizeof buf);
        if (n <= 0) break;
        if (dropOutput_) {
            ::close(static_cast<int>(stdoutRead_));
            stdoutRead_ = -1;
            break;
        }
        received(buf, static_cast<size_t>(n));
    }
    ended();
}

// waitpid has no timeout, so this polls every 5 ms. The deadline is checked after the poll, so
// even a timeout of 0 looks once.
int EngineProcess::wait(std::chrono::milliseconds timeout) {
    if (exited_) return exitCode_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
        if (r == static_cast<pid_t>(process_)) {
            exited_ = true;
            // A death by signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

EngineProcess::~EngineProcess() {
    readOn(); // a test that failed while holding the output
    closeStdin();
    if (wait(30s) == -1) {
        kill(static_cast<pid_t>(process_), SIGKILL);
        // Collects the killed child, which would otherwise stay as a zombie.
        wait(5s);
    }
    if (reader_.joinable()) reader_.join();
    if (stdoutRead_ != -1) ::close(static_cast<int>(stdoutRead_));
}

#endif

// Only sets the flag. The pipe closes when the reader's next read returns, so the engine must
// write something more first.
void EngineProcess::closeStdout() {
    dropOutput_ = true;
}

// Lines can still be queued after the pipe has ended, so both conditions are needed.
bool EngineProcess::outputEnded() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_ && lines_.empty();
}

// Queued lines are still handed out after the output has ended. No value means either a timeout or
// the end; outputEnded() tells them apart.
std::optional<std::string> EngineProcess::readLine(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; }))
        return std::nullopt;
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    arrivals_.pop_front();
    return line;
}

std::optional<EngineProcess::TimedLine>
EngineProcess::readTimedLine(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; }))
        return std::nullopt;
    if (lines_.empty()) return std::nullopt;
    TimedLine line{std::move(lines_.front()), arrivals_.front()};
    lines_.pop_front();
    // Both queues are popped together, or later lines would get the wrong times.
    arrivals_.pop_front();
    return line;
}

// One deadline covers the whole search, so a stream of other lines cannot extend it. Those lines
// are kept in events_ in their order of arrival.
std::optional<std::string> EngineProcess::waitFor(std::string_view prefix,
                                                  std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(left);
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line;
        events_.push_back(*line);
    }
}

// The id of the answer is not compared: the next RES line is returned, whichever request it
// belongs to, so earlier answers must have been read. Arguments go out as they are; a tab or line
// feed in one would change the framing, so callers encode such values.
std::string EngineProcess::request(std::string_view id, std::string_view command,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout) {
    std::string line = "REQ\t" + std::string(id) + "\t" + std::string(command);
    for (const std::string& a : args) line += "\t" + a;
    sendLine(line);
    auto res = waitFor("RES\t", timeout);
    return res ? *res : std::string("<no response>");
}

} // namespace vhtest
