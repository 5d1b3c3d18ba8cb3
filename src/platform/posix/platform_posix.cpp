// POSIX side of the OS boundary: the native build for tests, sanitizers,
// benchmarks and fuzzers. Driver objects come from the linked simulated driver.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/native_stand_ins.hpp"
#include "platform/platform.hpp"

namespace vh::platform {

int32_t comInitialize() {
    return 0;
}
void comUninitialize() {}

namespace {
// A closed or failing stream is ignored.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}
} // namespace

void writeStderr(std::string_view text) {
    writeAll(2, text);
}

int32_t createDriverObject(const guid& clsid, void** out) {
    return nativeStandIns().createInstance(clsid, out);
}

void* consoleWindow() {
    return nullptr;
}

namespace {
// The protocol's own descriptor: a copy of the standard output the parent
// gave us, taken before any driver code runs.
int protocolFd = 1;
} // namespace

void prepareStdio() {
    std::signal(SIGPIPE, SIG_IGN);
    // A recording past the process's file size limit fails its write and
    // ends; the signal would end the engine.
    std::signal(SIGXFSZ, SIG_IGN);
    // Driver code running in this process may print to standard output,
    // which would land between protocol lines. Keep a private descriptor for
    // the protocol and point descriptor 1 at standard error, so such
    // printing goes where diagnostics go.
    std::fflush(stdout);
    int kept = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) return; // no standard output to protect
    if (::dup2(2, 1) < 0) {
        ::close(kept);
        return;
    }
    protocolFd = kept;
}

long readStdin(char* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(0, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return static_cast<long>(r);
    }
}

void writeStdout(std::string_view line) {
    writeAll(protocolFd, line);
}

namespace {
// Opens a regular file without blocking (a FIFO would otherwise hold the
// command thread), then refuses anything else and makes the descriptor
// blocking again. Empty on success, else the system's description.
std::string openRegularFile(const std::string& path, int flags, mode_t mode, int& fd) {
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    int refused = 0;
    if (::fstat(fd, &st) != 0)
        refused = errno;
    else if (S_ISDIR(st.st_mode))
        refused = EISDIR;
    else if (!S_ISREG(st.st_mode))
        refused = ENOTSUP;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        refused = errno;
    if (refused == 0) return {};
    ::close(fd);
    fd = -1;
    return std::strerror(refused);
}
} // namespace

InputFile::~InputFile() {
    close();
}

std::string InputFile::open(const std::string& path) {
    close();
    // A path with a NUL byte cannot name a file.
    if (path.find('\0') != std::string::npos) return std::strerror(EINVAL);
    // Only a regular file is read: a FIFO or a terminal would hold the
    // command thread until someone writes to it, and a device has no clip
    // to give. Opening without blocking keeps a FIFO from stalling here.
    int fd = -1;
    std::string refused = openRegularFile(path, O_RDONLY, 0, fd);
    if (!refused.empty()) return refused;
    handle_ = fd;
    return {};
}

long InputFile::read(void* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(static_cast<int>(handle_), buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) lastError_ = std::strerror(errno);
        return static_cast<long>(r);
    }
}

void InputFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

OutputFile::~OutputFile() {
    close();
}

std::string OutputFile::create(const std::string& path) {
    close();
    if (path.find('\0') != std::string::npos) return std::strerror(EINVAL);
    // Without blocking: a FIFO with no reader would hold the command thread.
    int fd = -1;
    std::string refused = openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, fd);
    if (!refused.empty()) return refused;
    handle_ = fd;
    return {};
}

size_t OutputFile::writeAt(int64_t offset, const void* data, size_t n) {
    size_t done = 0;
    const auto* bytes = static_cast<const char*>(data);
    while (done < n) {
        const ssize_t w = ::pwrite(static_cast<int>(handle_), bytes + done, n - done,
                                   static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            lastError_ = std::strerror(w < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<size_t>(w);
    }
    return done;
}

void OutputFile::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

int64_t monotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t wallClockMillis() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int64_t wallClockMicros() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

void sleepMillis(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The wake channel is one word: 1 when a signal is pending. A futex wakes the
// waiter; FUTEX_WAKE never blocks the sender.
void WakeChannel::send() {
    if (pending_.exchange(1, std::memory_order_acq_rel) == 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&pending_), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
    }
}

void WakeChannel::waitFor(int64_t nanos) {
    timespec ts{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&pending_), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr,
            0);
}

} // namespace vh::platform
