/*
 * Turns test inputs into configuration text for the simulated devices, and turns what comes back,
 * a LIST response or the driver's call log, into values a test can assert on. The log path has two
 * stages: readCallLog sorts the lines into one life per object plus overall counters, and leaks()
 * then judges those lives. The functions share no state of their own.
 */
#include "process_rig.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "engine_process.hpp"
#include "protocol/fields.hpp"
#include "registered_devices.hpp"
#include "wav_files.hpp"

namespace vhtest {

// Needs a running test, as current_test_info() is null outside one. The "/" in a parameterized
// test's name becomes "_", so the result adds no folder level.
std::string testName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    return name;
}

std::string devicesConfig(const std::string& common, const std::vector<std::string>& own) {
    std::string text;
    for (size_t i = 0; i < registeredDevices().size(); ++i) {
        std::string lines = common;
        // With common "rate = 1\nsize = 2\n" and own "rate = 3", the result is "size = 2\nrate =
        // 3\n". Own lines are appended as they are, so common must end in a newline.
        for (const std::string& l : split(i < own.size() ? own[i] : "", '\n')) {
            const std::string key = l.substr(0, l.find(' '));
            if (key.empty()) continue;
            const size_t at = lines.find(key + " =");
            if (at != std::string::npos) lines.erase(at, lines.find('\n', at) - at + 1);
            if (l.back() != '=') lines += l + "\n";
        }
        text += "[device]\nname = " + registeredDevices()[i].name +
                "\nclsid = " + registeredDevices()[i].clsid + "\n" + lines + "\n";
    }
    return text;
}

std::string listedIndex(const std::string& listResponse, const std::string& name) {
    const std::vector<std::string> f = split(listResponse, '\t');
    if (f.size() != 5) return "";
    for (const std::string& record : split(f[4], '|')) {
        const std::vector<std::string> r = split(record, ',');
        // The response carries names percent-encoded, so the plain name is encoded before
        // comparing.
        if (r.size() > 1 && r[1] == vh::percentEncode(name)) return r[0];
    }
    return "";
}

std::string CallLog::leaks() const {
    std::string out;
    for (size_t i = 0; i < objects.size(); ++i) {
        const ObjectLife& o = objects[i];
        if (o.created == 1 && o.destroyed == 1 && o.releases.size() == 1 &&
            o.releases[0] == "Release -> 0")
            continue;
        out += "object " + std::to_string(i + 1) + ": created " + std::to_string(o.created) +
               ", destroyed " + std::to_string(o.destroyed) + ", releases";
        for (const std::string& r : o.releases) out += " [" + r + "]";
        out += "; ";
    }
    return out;
}

CallLog readCallLog(const std::string& unixPath) {
    CallLog log;
    std::ifstream in(hostPath(unixPath));
    std::map<std::string, size_t> current; // object number -> its latest life
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != '#') continue;
        const size_t space = line.find(' ');
        const std::string number = line.substr(1, space - 1);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        const std::string call = rest.substr(0, rest.find(' '));
        // Counted before the branches below, so calls also includes switches and refused
        // creations.
        ++log.calls[call];
        if (call == ">bufferSwitch" || call == ">bufferSwitchTimeInfo") {
            ++log.switches;
            if (rest.size() >= 5 && rest.compare(rest.size() - 5, 5, " late") == 0) ++log.late;
            continue;
        }
        if (call == "outputReady") {
            ++log.outputReady;
            continue;
        }
        if (number == "0") {
            log.refusedCreations += call == "create";
            continue;
        }
        // A "created" line starts a new life even when its number was used before. Any other call
        // on an unknown number opens a life with created at 0, which leaks() then reports.
        if (call == "created" || !current.count(number)) {
            current[number] = log.objects.size();
            log.objects.emplace_back();
        }
        ObjectLife& o = log.objects[current[number]];
        if (call == "created") ++o.created;
        if (call == "destroyed") ++o.destroyed;
        if (call == "Release") o.releases.push_back(rest);
    }
    return log;
}

} // namespace vhtest
