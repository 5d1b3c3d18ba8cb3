// Win32 side of the OS boundary: the product. The only place besides the
// registry-tool runner that includes windows.h.
#define WIN32_LEAN_AND_MEAN
#include <objbase.h>
#include <synchapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>

#include "platform/platform.hpp"

namespace vh::platform {

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // Without the strict flag invalid bytes would quietly become U+FFFD.
    UINT codePage = CP_UTF8;
    DWORD flags = MB_ERR_INVALID_CHARS;
    int n = MultiByteToWideChar(codePage, flags, text.data(), size, nullptr, 0);
    if (n <= 0) {
        // Not UTF-8: take the bytes in the ANSI code page instead.
        codePage = CP_ACP;
        flags = 0;
        n = MultiByteToWideChar(codePage, flags, text.data(), size, nullptr, 0);
    }
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(codePage, flags, text.data(), size, w.data(), n);
    return w;
}

// The system's message text for an error code, without its trailing CR LF.
std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) {
        int len = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr,
                                      nullptr);
        text.resize(static_cast<size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr,
                            nullptr);
    }
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

void writeAll(HANDLE h, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0)
            return;
        text.remove_prefix(written);
    }
}

} // namespace

int32_t comInitialize() {
    return static_cast<int32_t>(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}
void comUninitialize() {
    CoUninitialize();
}

void writeStderr(std::string_view text) {
    writeAll(GetStdHandle(STD_ERROR_HANDLE), text);
}

int32_t createDriverObject(const guid& clsid, void** out) {
    GUID id;
    static_assert(sizeof id == sizeof clsid);
    std::memcpy(&id, &clsid, sizeof id);
    *out = nullptr;
    return static_cast<int32_t>(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, id, out));
}

void* consoleWindow() {
    return GetConsoleWindow();
}

namespace {
// The protocol's own handle: a duplicate of the standard output the parent
// gave us, taken before any driver is loaded.
HANDLE protocolHandle = INVALID_HANDLE_VALUE;
} // namespace

void prepareStdio() {
    // Driver code loaded into this process may print to standard output,
    // which would land between protocol lines. Keep a private handle for the
    // protocol, then point the Win32 standard output and the C runtime's
    // descriptor 1 at standard error, so such printing goes where
    // diagnostics go. A driver DLL with a C runtime of its own takes its
    // descriptors from the standard handles when it loads, after this.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    HANDLE self = GetCurrentProcess();
    HANDLE kept = nullptr;
    // Not inheritable: a child process (reg.exe) must not hold the channel.
    if (!DuplicateHandle(self, out, self, &kept, 0, FALSE, DUPLICATE_SAME_ACCESS)) return;
    protocolHandle = kept;
    std::fflush(stdout);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) {
        SetStdHandle(STD_OUTPUT_HANDLE, err);
        const int errFd = _fileno(stderr);
        if (errFd >= 0) _dup2(errFd, 1);
    } else {
        // Nowhere for stray printing to go: drop it rather than let it in.
        HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        if (nul != INVALID_HANDLE_VALUE) {
            SetStdHandle(STD_OUTPUT_HANDLE, nul);
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(nul), _O_WRONLY);
            if (fd >= 0 && fd != 1) {
                _dup2(fd, 1);
                _close(fd);
            }
        }
    }
}

long readStdin(char* buf, size_t n) {
    DWORD got = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, want, &got, nullptr)) {
        // The writer closing its end of the pipe is the end of input.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
}

void writeStdout(std::string_view line) {
    HANDLE h =
        protocolHandle != INVALID_HANDLE_VALUE ? protocolHandle : GetStdHandle(STD_OUTPUT_HANDLE);
    writeAll(h, line);
    FlushFileBuffers(h); // fails on pipes under Wine; ignored
}

namespace {
// Keeps a handle that CreateFileW gave when it names a disk file: a device
// name such as NUL, COM1 or AUX opens too. Empty on success, else the
// system's description.
std::string keepDiskFile(HANDLE h, intptr_t& handle) {
    if (h == INVALID_HANDLE_VALUE) return systemMessage(GetLastError());
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return systemMessage(ERROR_NOT_SUPPORTED);
    }
    handle = reinterpret_cast<intptr_t>(h);
    return {};
}
} // namespace

InputFile::~InputFile() {
    close();
}

std::string InputFile::open(const std::string& path) {
    close();
    std::wstring wide = widen(path);
    if (wide.find(L'\0') != std::wstring::npos) return systemMessage(ERROR_INVALID_NAME);
    HANDLE h =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // Only a disk file is read: reading a serial port or a pipe would hold
    // the command thread until data comes.
    return keepDiskFile(h, handle_);
}

long InputFile::read(void* buf, size_t n) {
    DWORD got = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF) return 0;
        lastError_ = systemMessage(code);
        return -1;
    }
    return static_cast<long>(got);
}

void InputFile::close() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

OutputFile::~OutputFile() {
    close();
}

std::string OutputFile::create(const std::string& path) {
    close();
    std::wstring wide = widen(path);
    if (wide.empty() || wide.find(L'\0') != std::wstring::npos)
        return systemMessage(ERROR_INVALID_NAME);
    // Others may read the file while it grows (a parent showing the take).
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return keepDiskFile(h, handle_);
}

size_t OutputFile::writeAt(int64_t offset, const void* data, size_t n) {
    size_t done = 0;
    const auto* bytes = static_cast<const char*>(data);
    while (done < n) {
        // Every write names its offset, so a header rewrite never moves
        // where the samples go.
        const uint64_t at = static_cast<uint64_t>(offset) + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const size_t left = n - done;
        const DWORD want = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes + done, want, &written, &where)) {
            lastError_ = systemMessage(GetLastError());
            break;
        }
        if (written == 0) {
            lastError_ = systemMessage(ERROR_DISK_FULL);
            break;
        }
        done += written;
    }
    return done;
}

void OutputFile::close() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

bool removeFile(const std::string& path) {
    std::wstring wide = widen(path);
    return !wide.empty() && DeleteFileW(wide.c_str()) != 0;
}

int64_t monotonicNanos() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    int64_t ticks = c.QuadPart;
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

int64_t wallClockMillis() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns units since 1601-01-01.
    return (t - 116444736000000000LL) / 10000;
}

int64_t wallClockMicros() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (t - 116444736000000000LL) / 10;
}

void sleepMillis(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

// WaitOnAddress gives the fastest wake-up under Wine (about 16 us against
// 170 us for an event); WakeByAddressSingle never blocks the sender.
void WakeChannel::send() {
    if (pending_.exchange(1, std::memory_order_acq_rel) == 0) {
        WakeByAddressSingle(reinterpret_cast<void*>(&pending_));
    }
}

void WakeChannel::waitFor(int64_t nanos) {
    uint32_t expected = 0;
    WaitOnAddress(reinterpret_cast<volatile void*>(&pending_), &expected, sizeof expected,
                  static_cast<DWORD>((nanos + 999999) / 1000000));
}

} // namespace vh::platform
