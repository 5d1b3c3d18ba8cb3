/*
 * Points standard output at a fresh file while a capture lives and reads that file back as text,
 * whole lines or event lines. The readers build on one another: lines() cuts what text() rereads,
 * events() filters lines(), and waitForEvents() polls events(), so writing threads share no lock
 * with them. Captures that overlap must end in reverse order, since each puts back the output it
 * found.
 */
#include "stdout_capture.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/host_path.hpp"

namespace vhtest {

namespace {

// The process id keeps programs running at once apart, the serial keeps captures within one
// process apart: process 812 starts with stdout-812-0.txt.
std::string capturePath() {
    static std::atomic<int> serial{0};
    const std::string dir = vh::testing::hostPath(ENGINE_TEST_DATA_DIR);
#ifdef _WIN32
    const long pid = static_cast<long>(GetCurrentProcessId());
#else
    const long pid = static_cast<long>(getpid());
#endif
    return dir + "/stdout-" + std::to_string(pid) + "-" + std::to_string(serial++) + ".txt";
}

} // namespace

// Empty fields are kept, so n TABs give n + 1 fields: "a\t\tb" gives "a", "", "b", and an empty
// line gives one empty field.
std::vector<std::string> tabFields(const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t tab = line.find('\t', from);
        if (tab == std::string::npos) {
            out.push_back(line.substr(from));
            return out;
        }
        out.push_back(line.substr(from, tab - from));
        from = tab + 1;
    }
}

StdoutCapture::StdoutCapture() : path_(capturePath()) {
    // Text buffered before the capture would otherwise be flushed into the file later.
    std::fflush(stdout);
#ifdef _WIN32
    // Read sharing lets text() open the file while this handle still writes to it.
    HANDLE h = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path_);
    saved_ = reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE));
    file_ = reinterpret_cast<intptr_t>(h);
    SetStdHandle(STD_OUTPUT_HANDLE, h);
#else
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path_);
    // dup2 closes the old descriptor 1, so this duplicate is what keeps the real output open for
    // the destructor.
    saved_ = ::dup(1);
    ::dup2(fd, 1);
    file_ = fd;
#endif
}

StdoutCapture::~StdoutCapture() {
    // Must come before the output is switched back, so that buffered text still reaches the file
    // and can be replayed from it.
    std::fflush(stdout);
#ifdef _WIN32
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
    CloseHandle(reinterpret_cast<HANDLE>(file_));
#else
    ::dup2(static_cast<int>(saved_), 1);
    ::close(static_cast<int>(saved_));
    ::close(static_cast<int>(file_));
#endif
    // What the test framework printed meanwhile goes out after all.
    std::string replay;
    for (const std::string& line : lines())
        if (line.rfind("EV\t", 0) != 0) replay += line + "\n";
    if (!replay.empty()) {
        std::fwrite(replay.data(), 1, replay.size(), stdout);
        std::fflush(stdout);
    }
    // Only now, since lines() above reads the file by its path.
    std::remove(path_.c_str());
}

std::string StdoutCapture::text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> StdoutCapture::lines() const {
    std::string all = text();
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t lf; (lf = all.find('\n', from)) != std::string::npos; from = lf + 1)
        out.push_back(all.substr(from, lf - from));
    return out;
}

std::vector<std::string> StdoutCapture::events(const std::string& kind) const {
    std::vector<std::string> out;
    for (std::string& line : lines()) {
        std::vector<std::string> f = tabFields(line);
        // f holds copies of the fields, so the line itself can be moved out.
        if (f.size() >= 2 && f[0] == "EV" && f[1] == kind) out.push_back(std::move(line));
    }
    return out;
}

bool StdoutCapture::waitForEvents(const std::string& kind, size_t n, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looked at before the deadline, so even a timeout of 0 checks once.
        if (events(kind).size() >= n) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace vhtest
