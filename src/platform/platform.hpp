#pragma once
// The operating-system boundary. Everything the engine asks of the OS goes
// through here; only platform/win32 includes windows.h. The posix side backs
// driver creation and the registry listing with the linked driver's
// stand-ins (platform/native_stand_ins.hpp).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/guid.hpp"

namespace vh::platform {

// --- COM apartment of the command thread -----------------------------------
int32_t comInitialize(); // HRESULT of CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)
void comUninitialize();
void writeStderr(std::string_view text);

// --- driver objects ---------------------------------------------------------
// CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, out).
int32_t createDriverObject(const guid& clsid, void** out);
void* consoleWindow(); // GetConsoleWindow(); null without a console

// --- registry tool ----------------------------------------------------------
struct ToolRun {
    bool started = false;
    int exitCode = 0;
    std::string output; // stdout and stderr together, in arrival order
};
// reg.exe query HKLM\SOFTWARE\ASIO /s /reg:64
ToolRun queryAsioRegistry();

// --- standard streams -------------------------------------------------------
// SIGPIPE ignored; the protocol keeps its own handle to standard output and
// the process's standard output (the OS handle and C descriptor 1) is pointed
// at standard error, so driver code printing to it cannot corrupt the
// protocol. Called once at start, before any driver is loaded.
void prepareStdio();
// Reads up to n bytes from standard input: >0 bytes read, 0 end of input,
// <0 failure.
long readStdin(char* buf, size_t n);
// One whole line, already formatted with its LF: one write, then a flush.
// Not serialised: the protocol's line writer is the one caller and holds
// its lock around it. Failures are ignored.
void writeStdout(std::string_view line);

// --- files ------------------------------------------------------------------
// A file opened for reading. Errors come back in the system's own words.
class InputFile {
  public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
    // Empty string on success, else the system's description of the failure.
    std::string open(const std::string& path);
    // Reads up to n bytes: >=0 bytes read (0 at end of file), <0 failure
    // (then lastError() describes it).
    long read(void* buf, size_t n);
    std::string lastError() const { return lastError_; }
    void close();

  private:
    intptr_t handle_ = -1;
    std::string lastError_;
};

// A file written at offsets of the writer's choosing (a recording: samples
// appended, its header rewritten in place). Errors come back in the
// system's own words.
class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
    // Creates the file, replacing one of that name; only a regular file is
    // written. Empty string on success, else the system's description.
    std::string create(const std::string& path);
    // Writes n bytes at the offset: the bytes written, n unless it failed
    // (then lastError() describes it).
    size_t writeAt(int64_t offset, const void* data, size_t n);
    std::string lastError() const { return lastError_; }
    bool isOpen() const { return handle_ != -1; }
    void close();

  private:
    intptr_t handle_ = -1;
    std::string lastError_;
};
// Removes a file; false when it cannot be.
bool removeFile(const std::string& path);

// --- time ---------------------------------------------------------------------
int64_t monotonicNanos();
int64_t wallClockMillis(); // since 1970-01-01T00:00:00Z, fraction cut off
int64_t wallClockMicros(); // the same clock in microseconds; cheap enough for the callback
void sleepMillis(int ms);

// --- wake channel -------------------------------------------------------------
// Holds at most one pending signal. send() never blocks, so the callback
// thread may call it; waitUntil() returns when a signal is taken or the
// monotonic deadline passes.
class WakeChannel {
  public:
    void send();
    // true if a signal was taken, false on timeout.
    bool waitUntil(int64_t deadlineNanos);
    bool tryTake();

  private:
    // Sleeps while the word is 0, at most `nanos`; the system's own wait.
    void waitFor(int64_t nanos);
    std::atomic<uint32_t> pending_{0};
};

} // namespace vh::platform
