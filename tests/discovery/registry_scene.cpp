/*
 * Gives a test its own set of ASIO registrations and takes them away afterwards. Devices and plain
 * keys are first collected in memory; apply() writes them to a config file for the simulated
 * driver, names that file in an environment variable and, on Windows, also writes them to the real
 * registry. There the constructor sets existing registrations aside and the destructor puts them
 * back. Registry and environment are shared state, so scenes must not overlap, and entries added
 * after apply() have no effect until it is called again.
 */
#include "registry_scene.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "common/host_path.hpp"
#include "platform/platform.hpp"

namespace vhtest {

namespace {

// The Windows branches spell this name again as a wide literal; the two must stay the same.
const char* const kConfigVariable = "SIMDRIVER_CONFIG";

// The process id keeps test programs running at once apart, and the counter separates the files
// within one: the first scene gets 0 for its config and 1 for its log.
std::string freshName(const char* suffix) {
    static std::atomic<int> counter{0};
#ifdef _WIN32
    long pid = static_cast<long>(GetCurrentProcessId());
#else
    long pid = static_cast<long>(getpid());
#endif
    return vh::testing::hostPathBackslashed(std::string(ENGINE_TEST_DATA_DIR) + "/discovery-" +
                                            std::to_string(pid) + "-" +
                                            std::to_string(counter.fetch_add(1)) + suffix);
}

#ifdef _WIN32
constexpr REGSAM kView = KEY_WOW64_64KEY;
const std::wstring kAsio = L"SOFTWARE\\ASIO";
// Where the registrations found at the start wait to be put back; one left
// over by a test run that died is put back first.
const std::wstring kBackup = L"SOFTWARE\\EngineDiscoveryTestsBackup";

// Converts in two passes, the first only to learn the length. Empty text returns early because the
// Windows call treats a length of zero as an error.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Any failure to open counts as absent, not only a missing key.
bool keyExists(const std::wstring& path) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | kView, &k) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(k);
    return true;
}

void deleteTree(const std::wstring& path) {
    if (keyExists(path)) RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
}

// Opens the key if it exists and creates missing parents on the way. The caller closes the handle;
// on failure the test is marked failed and null comes back, so callers check it.
HKEY createKey(const std::wstring& path) {
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | kView, nullptr, &k, nullptr);
    EXPECT_EQ(rc, ERROR_SUCCESS) << "cannot create a registry key";
    return rc == ERROR_SUCCESS ? k : nullptr;
}

// A missing source copies nothing. The copy adds to whatever the target already holds, so the
// target should be absent beforehand.
void copyTree(const std::wstring& from, const std::wstring& to) {
    HKEY src;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, from.c_str(), 0, KEY_READ | kView, &src) != 0) return;
    if (HKEY dst = createKey(to)) {
        EXPECT_EQ(RegCopyTreeW(src, nullptr, dst), ERROR_SUCCESS);
        RegCloseKey(dst);
    }
    RegCloseKey(src);
}

// The backup is deleted last: if the process dies during the copy, the next scene finds it and
// starts over.
void restoreBackup() {
    if (!keyExists(kBackup)) return;
    deleteTree(kAsio);
    copyTree(kBackup, kAsio);
    deleteTree(kBackup);
}

void setValue(HKEY k, const RawValue& v) {
    std::wstring name = widen(v.name);
    if (v.type == "REG_DWORD") {
        // Base 0 reads both "7" and "0x1F" as they are written.
        DWORD n = static_cast<DWORD>(std::strtoul(v.data.c_str(), nullptr, 0));
        RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
    } else if (v.type == "REG_BINARY") {
        std::string bytes;
        // Two digits make a byte, so "D15C0001" is stored as D1 5C 00 01; a single digit left at
        // the end is dropped.
        for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
            bytes += static_cast<char>(std::stoi(v.data.substr(i, 2), nullptr, 16));
        }
        RegSetValueExW(k, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size()));
    } else {
        std::wstring data = widen(v.data);
        // The size is in bytes and includes the terminating zero: "Eps" takes (3 + 1) * 2 = 8.
        RegSetValueExW(k, name.c_str(), 0, v.type == "REG_EXPAND_SZ" ? REG_EXPAND_SZ : REG_SZ,
                       reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    }
}

void writeKey(const std::string& path, const std::vector<RawValue>& values) {
    if (HKEY k = createKey(kAsio + L"\\" + widen(path))) {
        for (const RawValue& v : values) setValue(k, v);
        RegCloseKey(k);
    }
}

// The COM class key of a device: upper case, in braces.
std::wstring classKey(const std::string& clsid) {
    std::string id;
    for (char c : clsid) {
        // Braces and blanks are dropped and letters raised, so a bare, braced or lower case id all
        // lead to the one key COM looks up.
        if (c == '{' || c == '}' || c == ' ') continue;
        id += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return L"SOFTWARE\\Classes\\CLSID\\{" + widen(id) + L"}";
}

std::string simdriverDll() {
    // Dropping the last component of the data folder's path leads to its parent, where the DLL is
    // expected.
    std::string dir = ENGINE_TEST_DATA_DIR;
    return vh::testing::hostPathBackslashed(dir.substr(0, dir.rfind('/')) + "/simdriver.dll");
}
#endif

} // namespace

RegistryScene::RegistryScene() {
    configPath_ = freshName(".cfg");
    logPath_ = freshName(".log");
    vh::platform::comInitialize(); // the probes create driver objects on this thread
    // Copied, because the pointer may not survive a later change to the variable. The flag keeps a
    // variable set to empty apart from one not set at all.
    if (const char* old = std::getenv(kConfigVariable)) {
        hadConfig_ = true;
        oldConfig_ = old;
    }
#ifdef _WIN32
    // A leftover backup has to go back first, or the copy on the next line would be mixed into it.
    restoreBackup();
    if (keyExists(kAsio)) copyTree(kAsio, kBackup);
    deleteTree(kAsio);
#endif
}

RegistryScene::~RegistryScene() {
#ifdef _WIN32
    // Needed even though restoreBackup() also clears this key: with no backup that function
    // returns at once, and the scene's keys would stay behind.
    deleteTree(kAsio);
    for (const Device& d : devices_) deleteTree(classKey(d.clsid));
    restoreBackup();
    // A null value removes the variable. The widened text lives until the end of this statement,
    // long enough for the call.
    SetEnvironmentVariableW(L"SIMDRIVER_CONFIG", hadConfig_ ? widen(oldConfig_).c_str() : nullptr);
#else
    if (hadConfig_) {
        setenv(kConfigVariable, oldConfig_.c_str(), 1);
    } else {
        unsetenv(kConfigVariable);
    }
#endif
    std::remove(configPath_.c_str());
    std::remove(logPath_.c_str());
    // Balances the constructor's call, so a scene must end on the thread that made it.
    vh::platform::comUninitialize();
}

RegistryScene& RegistryScene::device(const std::string& name, const std::string& clsid,
                                     const std::string& description, const std::string& settings) {
    devices_.push_back({name, clsid, description, settings});
    return *this;
}

RegistryScene& RegistryScene::key(const std::string& path, const std::vector<RawValue>& values) {
    keys_.push_back({path, values});
    return *this;
}

// A failed ASSERT leaves only this function, and the test that called it goes on.
void RegistryScene::apply() {
    std::ostringstream config;
    // All devices write to one log, so callLog() shows every object of the scene. Settings are
    // copied in as ready-made lines.
    for (const Device& d : devices_) {
        config << "[device]\nname = " << d.name << "\nclsid = " << d.clsid
               << "\ndescription = " << d.description << "\nlog = " << logPath_ << "\n"
               << d.settings << "\n\n";
    }
    for (const Key& k : keys_) {
        config << "[registry]\nkey = " << k.path << "\n";
        for (const RawValue& v : k.values) {
            // The unnamed value of a key is written as "default", others as, for example,
            // "value.CLSID = REG_SZ ...".
            config << (v.name.empty() ? std::string("default") : "value." + v.name) << " = "
                   << v.type << " " << v.data << "\n";
        }
        config << "\n";
    }
    {
        // The enclosing block closes the file before the variable points the driver to it.
        std::ofstream out(configPath_, std::ios::binary);
        out << config.str();
        ASSERT_TRUE(out.good()) << "cannot write " << configPath_;
    }

#ifdef _WIN32
    SetEnvironmentVariableW(L"SIMDRIVER_CONFIG", widen(configPath_).c_str());
    const std::wstring dll = widen(simdriverDll());
    ASSERT_NE(GetFileAttributesW(dll.c_str()), INVALID_FILE_ATTRIBUTES)
        << "simdriver.dll is not built: " << simdriverDll();
    // Devices go before plain keys, so that a key with the same path can overwrite a device's
    // values.
    for (const Device& d : devices_) {
        writeKey(d.name, {{"CLSID", "REG_SZ", d.clsid}, {"Description", "REG_SZ", d.description}});
        if (HKEY k = createKey(classKey(d.clsid) + L"\\InprocServer32")) {
            // The empty name is the key's default value, where COM finds the path of the DLL to
            // load.
            setValue(k, {"", "REG_SZ", simdriverDll()});
            setValue(k, {"ThreadingModel", "REG_SZ", "Apartment"});
            RegCloseKey(k);
        }
    }
    for (const Key& k : keys_) writeKey(k.path, k.values);
#else
    setenv(kConfigVariable, configPath_.c_str(), 1);
#endif
}

std::string RegistryScene::callLog() const {
    // If no driver has written a log, the result is empty text. Bytes are read unchanged, so lines
    // may end in CR LF.
    std::ifstream in(logPath_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace vhtest
