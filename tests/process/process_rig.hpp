// What the process tests share around one engine process on the simulated
// devices: their file names, the devices' configuration, the driver's call
// log.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vhtest {

// The running test as "Suite.Name", fit for a file name.
std::string testName();

// The configuration of every registered test device: the common lines, with
// device i's own lines (own[i]; devices beyond own have none) in place of
// common lines of the same key. An own line "key =" only drops the common one.
std::string devicesConfig(const std::string& common, const std::vector<std::string>& own);

// The index LIST gives the device of this name ("" when it is not listed).
std::string listedIndex(const std::string& listResponse, const std::string& name);

// --- the driver's call log ------------------------------------------------------

struct ObjectLife {
    int created = 0, destroyed = 0;
    std::vector<std::string> releases; // "Release -> n" lines
};

struct CallLog {
    std::vector<ObjectLife> objects; // in creation order
    int refusedCreations = 0;        // "#0 create" lines of fault.create
    int outputReady = 0, switches = 0, late = 0;
    std::map<std::string, int> calls; // by call name

    // "" when every object was created, released once down to 0, then
    // destroyed; else what went wrong.
    std::string leaks() const;
};

CallLog readCallLog(const std::string& unixPath);

} // namespace vhtest
