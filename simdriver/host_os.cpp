/*
 * Wraps the environment, registry, file and standard output calls of Windows and POSIX behind
 * functions that take and return UTF-8 strings. On Windows, text goes through widen before a wide
 * system call, and narrow turns wide results back. openFile passes its path through hostPath, so a
 * Unix path from the configuration opens under Wine too, and readFile builds on openFile.
 * recordConfiguration stores the value that recordedConfiguration later reads from the same class
 * key. No state is kept here between calls.
 */
#include "host_os.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace simdriver::os {

namespace {

// The error code is a parameter because openFile also reports paths that it turned down without
// asking the system.
std::string openError(const std::string& path, int err) {
    return "open " + path + ": " + std::strerror(err);
}

#ifdef _WIN32
std::string narrow(const wchar_t* text) {
    // Length -1 makes the count include the terminating null, so empty text gives 1 and a failed
    // conversion 0; both return an empty string. "ab" gives n = 3, which is cut back to 2 at the
    // end.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

// Wine exports its own Unix-to-DOS path mapping from kernel32; Windows has
// no such export and no Unix paths either.
using UnixToDosFn = WCHAR*(__cdecl*)(const char*);
// Null where the export is absent, which hostPath takes as the sign not to translate.
// GetModuleHandleW adds no reference, so nothing has to be released.
UnixToDosFn unixToDos() {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return nullptr;
    return reinterpret_cast<UnixToDosFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
}
#endif

} // namespace

#ifdef _WIN32
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // Without the strict flag invalid bytes would quietly become U+FFFD.
    UINT codePage = CP_UTF8;
    DWORD flags = MB_ERR_INVALID_CHARS;
    int n = MultiByteToWideChar(codePage, flags, text.data(), size, nullptr, 0);
    // A lone byte 0xE9, for example, is not valid UTF-8 and fails the strict count. The whole text
    // is then converted in the ANSI code page; the two encodings are not mixed within one string.
    if (n <= 0) {
        codePage = CP_ACP; // not UTF-8: the bytes of the ANSI code page
        flags = 0;
        n = MultiByteToWideChar(codePage, flags, text.data(), size, nullptr, 0);
    }
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(codePage, flags, text.data(), size, w.data(), n);
    return w;
}
#endif

std::optional<std::string> environment(const char* name) {
#ifdef _WIN32
    std::wstring wname = widen(name);
    // Without a buffer the call returns the size including the terminator: 0 for a missing
    // variable, 1 for one that is set but empty.
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    // On success the count leaves out the terminator and so is below n. Zero is taken as a set but
    // empty value; n or more means the value grew between the two calls, and it is reported as
    // absent.
    if (got == 0 || got >= n) return got == 0 ? std::optional<std::string>("") : std::nullopt;
    value.resize(got);
    return narrow(value.c_str());
#else
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
#endif
}

void setEnvironment(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    std::wstring wname = widen(name);
    // The driver reads the process environment block, not the C runtime's copy.
    std::wstring wvalue = value ? widen(*value) : std::wstring();
    // A null pointer removes the variable while an empty string sets it to nothing, so nullopt and
    // "" must stay apart here.
    SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
#else
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
#endif
}

std::string hostPath(const std::string& path) {
#ifdef _WIN32
    // Only a single leading slash marks a Unix path. "//server/share" is a network path and stays
    // as it is, and so does a lone "/".
    if (path.size() < 2 || path[0] != '/' || path[1] == '/') return path;
    if (UnixToDosFn convert = unixToDos()) {
        if (WCHAR* dos = convert(path.c_str())) {
            std::string result = narrow(dos);
            // Wine returns the string in a buffer from the process heap, so it must be freed
            // there, after narrow has copied it.
            HeapFree(GetProcessHeap(), 0, dos);
            if (!result.empty()) return result;
        }
        // Wine's default mapping of the Unix root.
        std::string result = "Z:" + path;
        for (char& c : result)
            if (c == '/') c = '\\';
        return result;
    }
    return path;
#else
    return path;
#endif
}

#ifdef _WIN32
namespace {
constexpr const wchar_t* kRecordedValue = L"SimdriverConfig";
std::wstring classKey(const std::string& clsidText) {
    return L"CLSID\\" + widen(clsidText);
}
} // namespace
#endif

std::optional<std::string> recordedConfiguration(const std::string& clsidText) {
#ifdef _WIN32
    HKEY key = nullptr;
    // The 64-bit view is named outright, so a 32-bit process would look at the same key that
    // recordConfiguration writes.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, classKey(clsidText).c_str(), 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0, bytes = 0;
    std::optional<std::string> result;
    // The first query learns only type and size. A value of another type, or one too short for a
    // single character, counts as not recorded.
    if (RegQueryValueExW(key, kRecordedValue, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        type == REG_SZ && bytes >= sizeof(wchar_t)) {
        // bytes counts bytes, not characters, and a stored string need not end in a null. The
        // extra zeroed element ends the text for narrow in either case.
        std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, kRecordedValue, nullptr, &type,
                             reinterpret_cast<BYTE*>(value.data()), &bytes) == ERROR_SUCCESS)
            result = narrow(value.c_str());
    }
    RegCloseKey(key);
    return result;
#else
    (void)clsidText;
    return std::nullopt;
#endif
}

bool recordConfiguration(const std::string& clsidText, const std::optional<std::string>& path) {
#ifdef _WIN32
    HKEY key = nullptr;
    // Opens the key but does not create it, so a class that is not registered gives false instead
    // of a stray key.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, classKey(clsidText).c_str(), 0,
                      KEY_SET_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    LONG r;
    if (path) {
        // Kept as a full Windows path, so that any host's working folder reads it.
        std::wstring given = widen(hostPath(*path));
        std::wstring full(32768, L'\0');
        DWORD n =
            GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        // GetFullPathNameW returns 0 on failure and the needed size when the buffer is too small;
        // in both cases the path is stored as given.
        full.resize(n > 0 && n < full.size() ? n : 0);
        if (full.empty()) full = given;
        r = RegSetValueExW(key, kRecordedValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(full.c_str()),
                           static_cast<DWORD>((full.size() + 1) * sizeof(wchar_t)));
    } else {
        r = RegDeleteValueW(key, kRecordedValue);
        // Removing a value that is not there counts as success, so the removal can be repeated.
        if (r == ERROR_FILE_NOT_FOUND) r = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
#else
    (void)clsidText;
    (void)path;
    return false;
#endif
}

std::FILE* openFile(const std::string& path, const char* mode, std::string* error) {
    // c_str() would end the path at an embedded null and open some other file, so such a path is
    // reported as not found, like an empty one.
    if (path.empty() || path.find('\0') != std::string::npos) {
        if (error) *error = openError(path, ENOENT);
        return nullptr;
    }
    // Cleared so that an old error is not taken for this call's; if the open fails without setting
    // errno, ENOENT is reported.
    errno = 0;
#ifdef _WIN32
    std::FILE* f = _wfopen(widen(hostPath(path)).c_str(), widen(mode).c_str());
#else
    std::FILE* f = std::fopen(path.c_str(), mode);
#endif
    if (f == nullptr && error) *error = openError(path, errno != 0 ? errno : ENOENT);
    return f;
}

// out is untouched if the open fails, and after a read error it holds the bytes that came before
// it, so use it only when the result is true.
bool readFile(const std::string& path, std::string& out, std::string& error) {
    std::FILE* f = openFile(path, "rb", &error);
    if (f == nullptr) return false;
    out.clear();
    char chunk[16384];
    for (;;) {
        // A short count means end of file or an error, which ferror tells apart after the loop. A
        // file of exactly 16384 bytes takes a second read that returns 0.
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        out.append(chunk, n);
        if (n < sizeof chunk) break;
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = "read " + path + ": " + std::strerror(EIO);
        return false;
    }
    return true;
}

long processId() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

void printStdout(const std::string& text) {
    std::fputs(("simdriver stdout (C runtime): " + text + "\n").c_str(), stdout);
    // Flushed before the raw write, which bypasses the C runtime's buffer; otherwise the second
    // line could come out first.
    std::fflush(stdout);
    const std::string raw = "simdriver stdout (system handle): " + text + "\n";
#ifdef _WIN32
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), raw.data(), static_cast<DWORD>(raw.size()), &written,
              nullptr);
#else
    [[maybe_unused]] ssize_t n = ::write(1, raw.data(), raw.size());
#endif
}

} // namespace simdriver::os
