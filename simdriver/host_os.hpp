#pragma once
// What the driver needs from the system it is loaded into: its environment,
// files by path, the process id. Under Wine the configuration may hold Unix
// paths; they are turned into paths the Windows side can open.
#include <cstdio>
#include <optional>
#include <string>

namespace simdriver::os {

// The value of an environment variable of the process, in UTF-8.
std::optional<std::string> environment(const char* name);

// Sets (or with nullopt removes) an environment variable of the process, so
// that a driver loaded into it sees the new value.
void setEnvironment(const char* name, const std::optional<std::string>& value);

// A path the current process can open. Natively the path itself; on Windows
// an absolute Unix path ("/tmp/x.wav") becomes the DOS path Wine maps it to
// ("Z:\tmp\x.wav"); every other path is kept.
std::string hostPath(const std::string& path);

// fopen on hostPath(path), UTF-8 names included. On failure null, and
// *error (if given) holds "open <path>: <reason>".
std::FILE* openFile(const std::string& path, const char* mode, std::string* error = nullptr);

// Whole file contents, or an error "open <path>: <reason>" / "read <path>: ...".
bool readFile(const std::string& path, std::string& out, std::string& error);

// The configuration file recorded for a device class when it was registered
// (DllRegisterServer writes it beside the class), which serves a host started
// without SIMDRIVER_CONFIG, as a real driver keeps its own settings. Only on
// Windows: natively nothing is registered, and this is always empty.
std::optional<std::string> recordedConfiguration(const std::string& clsidText);

// Records the file for the class (registry key HKCR\CLSID\{...}, which must
// exist), or with nullopt removes it. False if the registry refused.
bool recordConfiguration(const std::string& clsidText, const std::optional<std::string>& path);

long processId();

// Writes the text to the process's standard output twice, as a careless
// driver would: through the C runtime (stdout, flushed) and through the
// system's standard output handle (descriptor 1 natively).
void printStdout(const std::string& text);

#ifdef _WIN32
// UTF-8 text as UTF-16; text that is not UTF-8 is taken in the ANSI code page.
std::wstring widen(const std::string& text);
#endif

} // namespace simdriver::os
