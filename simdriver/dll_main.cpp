// simdriver.dll: the in-process COM server's exports. DllRegisterServer
// writes the configured devices into the registry (regsvr32), as
// scripts/register-simdriver does from outside, and records the
// configuration's path with each class for hosts started without
// SIMDRIVER_CONFIG.
#define WIN32_LEAN_AND_MEAN
#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "com_server.hpp"
#include "config.hpp"
#include "host_os.hpp"

namespace {

using simdriver::os::widen;

vh::guid toGuid(REFGUID id) {
    vh::guid g;
    g.Data1 = id.Data1;
    g.Data2 = id.Data2;
    g.Data3 = id.Data3;
    std::memcpy(g.Data4, id.Data4, sizeof g.Data4);
    return g;
}

// Finds the file this code was loaded from by asking which module contains this function's own
// address; a null module handle would name the host's executable instead. The reference count
// stays unchanged, so the lookup does not keep the DLL loaded. If the name cannot be read the
// result is empty, which DllRegisterServer tests.
std::wstring modulePath() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&modulePath), &self);
    // Large enough for paths beyond MAX_PATH. The call returns the length without the terminator,
    // and the resize cuts the string to it.
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

// Selects the 64-bit registry view, even when the calling process is 32-bit.
constexpr REGSAM kAccess = KEY_WRITE | KEY_WOW64_64KEY;

// Creates the key with its missing parents, or opens it if it exists, then writes one value. An
// empty name writes the key's default value. The size is in bytes, not characters.
bool setValue(HKEY root, const std::wstring& key, const std::wstring& name, DWORD type,
              const void* data, DWORD bytes) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, kAccess, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LONG r = RegSetValueExW(h, name.empty() ? nullptr : name.c_str(), 0, type,
                            static_cast<const BYTE*>(data), bytes);
    RegCloseKey(h);
    return r == ERROR_SUCCESS;
}

// Registry strings are stored with their terminator, hence the added one: "Apartment" has 9
// characters and takes (9 + 1) * 2 = 20 bytes.
bool setText(HKEY root, const std::wstring& key, const std::wstring& name, const std::wstring& text,
             DWORD type = REG_SZ) {
    return setValue(root, key, name, type, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Makes a key even when it has no values to hold, which setValue alone could not do.
bool createKey(HKEY root, const std::wstring& key) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, kAccess, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

const std::wstring kAsioKey = L"SOFTWARE\\ASIO\\";
// SELFREG_E_CLASS: the classes could not be (un)registered.
constexpr HRESULT kSelfRegError = static_cast<HRESULT>(0x80040201u);

} // namespace

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return simdriver::getClassObject(toGuid(rclsid), toGuid(riid), ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return simdriver::canUnloadNow();
}

// Writes two entries per device, one in the ASIO list that hosts enumerate and one under CLSID
// that COM uses to load the DLL, then the extra raw keys. A failed write does not end the run: the
// remaining ones are still tried and the failure shows in the final result.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    vh::Result<simdriver::Config> config = simdriver::loadConfig();
    if (!config.ok()) return kSelfRegError;
    const std::wstring dll = modulePath();
    bool ok = !dll.empty();
    for (const simdriver::DeviceConfig& d : config.value().devices) {
        if (!d.registered) continue;
        const std::wstring asio = kAsioKey + widen(d.name);
        const std::wstring clsid = widen(simdriver::formatGuid(d.clsid));
        const std::wstring com = L"CLSID\\" + clsid;
        // The call stands before "&& ok" so that it runs even after an earlier failure; the other
        // way round, the first false would skip every later write.
        ok = setText(HKEY_LOCAL_MACHINE, asio, L"CLSID", widen(d.clsidText)) && ok;
        ok = setText(HKEY_LOCAL_MACHINE, asio, L"Description", widen(d.description)) && ok;
        ok = setText(HKEY_CLASSES_ROOT, com, L"", widen(d.name)) && ok;
        ok = setText(HKEY_CLASSES_ROOT, com + L"\\InprocServer32", L"", dll) && ok;
        ok = setText(HKEY_CLASSES_ROOT, com + L"\\InprocServer32", L"ThreadingModel",
                     L"Apartment") &&
             ok;
        // The host need not know the file: the driver finds it again from here.
        ok = simdriver::os::recordConfiguration(simdriver::formatGuid(d.clsid),
                                                config.value().path) &&
             ok;
    }
    for (const simdriver::RegistryKey& k : config.value().extraKeys) {
        const std::wstring key = kAsioKey + widen(k.path);
        ok = createKey(HKEY_LOCAL_MACHINE, key) && ok;
        for (const simdriver::RegistryValue& v : k.values) {
            const std::wstring name = widen(v.name);
            if (v.type == "REG_DWORD") {
                // Base 0 lets the prefix choose the notation: "0x10" gives 16, "16" gives 16 and
                // "010" gives 8.
                DWORD n = static_cast<DWORD>(std::strtoul(v.data.c_str(), nullptr, 0));
                ok = setValue(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &n, sizeof n) && ok;
            } else if (v.type == "REG_BINARY") {
                std::string bytes;
                // Two hex digits make one byte, so "0A1F" becomes 0x0A, 0x1F. The bound i + 1
                // keeps each pair inside the text, and a lone last digit is left out.
                for (size_t i = 0; i + 1 < v.data.size(); i += 2)
                    bytes += static_cast<char>(std::stoul(v.data.substr(i, 2), nullptr, 16));
                ok = setValue(HKEY_LOCAL_MACHINE, key, name, REG_BINARY, bytes.data(),
                              static_cast<DWORD>(bytes.size())) &&
                     ok;
            } else {
                // Any type other than the two above is written as text, with REG_SZ unless it is
                // REG_EXPAND_SZ.
                ok = setText(HKEY_LOCAL_MACHINE, key, name, widen(v.data),
                             v.type == "REG_EXPAND_SZ" ? REG_EXPAND_SZ : REG_SZ) &&
                     ok;
            }
        }
    }
    return ok ? S_OK : kSelfRegError;
}

// Keys are found through the configuration's current names and IDs, so it has to match the one
// used to register. A key that is already gone does not stop the loop.
extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    vh::Result<simdriver::Config> config = simdriver::loadConfig();
    if (!config.ok()) return kSelfRegError;
    for (const simdriver::DeviceConfig& d : config.value().devices) {
        // Deletes the key with its subkeys, so InprocServer32 goes together with its class below.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kAsioKey + widen(d.name)).c_str());
        RegDeleteTreeW(HKEY_CLASSES_ROOT,
                       (L"CLSID\\" + widen(simdriver::formatGuid(d.clsid))).c_str());
    }
    for (const simdriver::RegistryKey& k : config.value().extraKeys) {
        // Only the first component: nested raw keys go with their parent.
        std::string top = k.path.substr(0, k.path.find('\\'));
        // For a path "A\B" this removes "A" and all below it. A path without a backslash is taken
        // whole, and a second path under the same parent finds it already deleted.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kAsioKey + widen(top)).c_str());
    }
    return S_OK;
}
