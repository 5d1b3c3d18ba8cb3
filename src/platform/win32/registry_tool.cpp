// Runs the system's reg.exe to list the ASIO driver registrations.
//
// The tool is started by its full path in the system directory, never found
// through the executable search path, where a reg.exe planted in the
// program's or the working folder would run in its place. The child gets the
// null device as standard input and inherits nothing but that and the write
// end of the output pipe, which carries its standard output and standard
// error together, in arrival order.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace vh::platform {

namespace {

// Closes a kernel handle on every way out.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    HANDLE h_ = nullptr;
};

// An initialised attribute list that is deleted on every way out.
class AttributeList {
  public:
    bool init(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        if (size == 0) return false;
        storage_.assign(size, 0);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, count, 0, &size)) return false;
        list_ = list;
        return true;
    }
    ~AttributeList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::wstring systemTool(const wchar_t* name) {
    std::wstring dir(MAX_PATH, L'\0');
    for (;;) {
        UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
        if (n == 0) return {};
        if (n < dir.size()) {
            dir.resize(n);
            break;
        }
        dir.resize(n); // too small: n is the size needed, NUL included
    }
    if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
    return dir + name;
}

} // namespace

ToolRun queryAsioRegistry() {
    ToolRun run;
    std::wstring exe = systemTool(L"reg.exe");
    if (exe.empty()) return run;
    // CreateProcessW may write into the command line, so it is a mutable copy.
    std::wstring commandLine = L"\"" + exe + L"\" query HKLM\\SOFTWARE\\ASIO /s /reg:64";

    // Neither end is inheritable as created; only the write end is made so,
    // and the handle list below limits the child to it and the null device.
    Handle readEnd, writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), nullptr, 0)) return run;
    if (!SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return run;

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) return run;

    HANDLE inherited[2] = {writeEnd.get(), nul.get()};
    AttributeList attributes;
    if (!attributes.init(1)) return run;
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, sizeof inherited, nullptr, nullptr)) {
        return run;
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = writeEnd.get();
    startup.lpAttributeList = attributes.get();

    // Detached: the child needs no console of its own, since its standard
    // handles are the pipe and the null device, and starting one would about
    // double the cost of every scan.
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
        return run;
    }
    run.started = true;
    Handle process(info.hProcess);
    Handle thread(info.hThread);

    // Our copies of the child's ends go now, so the read below ends when the
    // child has closed its own: end of file.
    writeEnd.reset();
    nul.reset();

    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        // Fails with a broken pipe once the child's end is closed.
        if (!ReadFile(readEnd.get(), buffer, sizeof buffer, &got, nullptr)) break;
        run.output.append(buffer, got);
    }

    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(process.get(), &code)) code = 1;
    run.exitCode = static_cast<int>(code);
    return run;
}

} // namespace vh::platform
