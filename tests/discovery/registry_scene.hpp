#pragma once
// A machine's ASIO registrations for one test, in both builds alike: the
// simulated driver's configuration file (named by SIMDRIVER_CONFIG), and
// under Wine the same devices and raw keys written into the real registry,
// where reg.exe lists them and COM creates the devices from simdriver.dll.
// The registrations that were there before are put back afterwards.
#include <string>
#include <vector>

namespace vhtest {

struct RawValue {
    std::string name;
    std::string type; // REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_BINARY
    std::string data;
};

class RegistryScene {
  public:
    RegistryScene();
    ~RegistryScene();
    RegistryScene(const RegistryScene&) = delete;
    RegistryScene& operator=(const RegistryScene&) = delete;

    // A simulated device registered under HKLM\SOFTWARE\ASIO\<name> with the
    // CLSID text and Description as given; `settings` are further lines of
    // its configuration section ("fault.init = yes").
    RegistryScene& device(const std::string& name, const std::string& clsid,
                          const std::string& description, const std::string& settings = "");
    // A key below HKLM\SOFTWARE\ASIO with values of any type, written after
    // the devices (a value of a device's key is replaced).
    RegistryScene& key(const std::string& path, const std::vector<RawValue>& values);
    // Writes the configuration and the registrations.
    void apply();

    // Every call made on the devices, one line each.
    std::string callLog() const;

  private:
    struct Device {
        std::string name, clsid, description, settings;
    };
    struct Key {
        std::string path;
        std::vector<RawValue> values;
    };
    std::string configPath_;
    std::string logPath_;
    std::vector<Device> devices_;
    std::vector<Key> keys_;
    bool hadConfig_ = false;
    std::string oldConfig_;
};

} // namespace vhtest
