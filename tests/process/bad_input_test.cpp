// Bad input and driver faults, seen from a parent process: junk on the
// control channel, NUL bytes and broken UTF-8 inside fields, fields near the
// line limit, extreme numbers in every numeric field, directories and
// devices as clip paths, a parent that stops reading, and every fault the
// simulated driver injects while a driver starts or runs. Each gets its
// error or the answer the protocol defines, the next request is served, and
// every driver object is released exactly once. The same source runs the
// native engine and, under Wine, engine.exe with simdriver.dll registered.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "engine_process.hpp"
#include "process_rig.hpp"
#include "protocol/fields.hpp"
#include "registered_devices.hpp"
#include "wav_files.hpp"

namespace vhtest {
namespace {

const std::string kReady = "READY\t2.2.4\t2\tvarnholt";
const std::string kPingOk = "\tOK\tPING\tversion=2.2.4;engine=varnholt";
constexpr size_t kLongestLine = 1048575; // bytes before the LF

// A prefix and a number, built by appending (GCC 12 warns falsely about
// "literal" + std::to_string(...) in the win64 build).
std::string numbered(const char* prefix, int n) {
    std::string s = prefix;
    s += std::to_string(n);
    return s;
}

std::vector<std::string> fields(const std::string& line) {
    return split(line, '\t');
}

std::string stateValue(const std::string& response, const std::string& key) {
    const std::vector<std::string> f = fields(response);
    if (f.size() != 5 || f[2] != "OK" || f[3] != "STATE") return "<not a state: " + response + ">";
    for (const std::string& item : split(f[4], ';'))
        if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    return "<missing " + key + ">";
}

// --- one engine process on the simulated devices -------------------------------------

// Device 0 (EngTest Drums) gets the settings given to the rig or to
// configure(), and a call log of its own. The driver reads its
// configuration again at every object creation, so one engine process can
// meet a new behaviour at each START.
class Rig {
  public:
    explicit Rig(const std::string& settings = "", const std::string& secondDevice = "") {
        base_ = dataDir() + "/bad-" + testName();
        config_ = base_ + ".conf";
        second_ = secondDevice;
        configure(settings, "main");
        engine = std::make_unique<EngineProcess>(
            std::vector<std::string>{"SIMDRIVER_CONFIG=" + config_});
        auto ready = engine->readLine();
        if (!ready || *ready != kReady) throw std::runtime_error("no READY line");
        const std::string list = request("LIST");
        device = listedIndex(list, registeredDevices()[0].name);
        other = listedIndex(list, registeredDevices()[1].name);
        if (device.empty() || other.empty()) throw std::runtime_error("test devices not listed");
        const std::vector<std::string> f = fields(list);
        const std::vector<std::string> record = split(split(f[4], '|').front(), ',');
        if (record.size() > 1) first = record[1];
    }

    // Rewrites the configuration; device 0 logs to <base>-<logName>.log,
    // emptied first.
    void configure(const std::string& settings, const std::string& logName) {
        log = base_ + "-" + logName + ".log";
        std::remove(hostPath(log).c_str());
        const std::string text =
            devicesConfig("inputs = 2\noutputs = 2\nsample_rate = 48000\nbuffer_min = 32\n"
                          "buffer_max = 2048\nbuffer_preferred = 64\n"
                          "buffer_granularity = -1\npacing = realtime\n"
                          "input.0 = bursts at=0 length=480 amplitude=0.8 period=4800\n",
                          {settings + "\nlog = " + log, second_});
        std::ofstream(hostPath(config_), std::ios::trunc) << text;
    }

    std::string request(const std::string& command, const std::vector<std::string>& args = {}) {
        return engine->request(numbered("r", ++next_), command, args);
    }
    // The answer to one request sent with a given id.
    std::string answer(const std::string& id, const std::string& command,
                       const std::vector<std::string>& args = {}) {
        return engine->request(id, command, args);
    }
    std::string start(std::vector<std::string> args = {}) {
        if (args.empty()) args = {"asio", device, "48000", "64", "1", "2", "0", "2", "0"};
        return request("START", args);
    }
    std::string state() { return request("STATE"); }
    int64_t number(const std::string& key) {
        const std::string v = stateValue(state(), key);
        return v.empty() || v[0] == '<' ? -1 : std::stoll(v);
    }
    bool waitForCallbacks(int64_t n, int timeoutMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (number("callbacks") >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Reads until an event line of the kind with the payload came (events
    // read earlier included); false on timeout.
    bool waitForEvent(const std::string& kind, const std::string& payload,
                      std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (size_t seen = 0;;) {
            for (; seen < engine->events().size(); ++seen) {
                const std::vector<std::string> f = fields(engine->events()[seen]);
                if (f.size() == 4 && f[1] == kind && f[3] == payload) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto line = engine->readLine(left);
            if (!line) return false;
            engine->events().push_back(*line);
        }
    }
    bool pingServed() { return answer("ping", "PING") == "RES\tping" + kPingOk; }
    int finish() { return engine->finish(); }

    std::unique_ptr<EngineProcess> engine;
    std::string device, other, first, log;

  private:
    std::string base_, config_, second_;
    int next_ = 0;
};

// A short mono clip at the engine's rate, as PLAY and PRELOAD carry it.
std::string shortClip() {
    const std::string path = dataDir() + "/bad-clip.wav";
    std::vector<float> samples(480);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 48 < 24) ? 0.25f : -0.25f;
    writeFloatWav(path, 1, 48000, samples);
    return vh::percentEncode(hostPath(path));
}

std::string errOf(const std::string& id, const std::string& message) {
    return "RES\t" + id + "\tERR\t" + message + "\t";
}

// "RES <id> ERR open <path>: <system text>" with some text.
::testing::AssertionResult isOpenError(const std::string& response, const std::string& id,
                                       const std::string& path) {
    const std::string head = "RES\t" + id + "\tERR\topen " + path + ": ";
    if (response.rfind(head, 0) != 0 || response.size() <= head.size() + 1 ||
        response.back() != '\t' || response.find('\t', head.size()) != response.size() - 1)
        return ::testing::AssertionFailure()
               << "expected " << head << "<text>\\t, got " << response.substr(0, 300);
    return ::testing::AssertionSuccess();
}

// --- the control channel ---------------------------------------------------------------

TEST(BadInput, BinaryJunkIsIgnoredOrAnsweredAndTheNextRequestServed) {
    Rig rig;
    ASSERT_EQ(stateValue(rig.start(), "running"), "1");
    std::mt19937 rng(20261215);
    auto junk = [&](size_t n, bool inField) {
        std::string s;
        for (size_t i = 0; i < n; ++i) {
            char c = static_cast<char>(rng() & 0xFF);
            if (inField && (c == '\t' || c == '\n')) c = '\0';
            s.push_back(c);
        }
        return s;
    };
    // Lines that are not requests (a line that happens to start with
    // "REQ\t" is spoiled): no answer at all.
    std::string noise = junk(256 * 1024, false);
    for (size_t at = 0; (at = noise.find("REQ\t", at)) != std::string::npos; ++at)
        if (at == 0 || noise[at - 1] == '\n') noise[at] = 'X';
    rig.engine->send(noise + "\nREQ\tmark\tPING\n");
    EXPECT_EQ(rig.engine->waitFor("RES\t").value_or("<none>"), "RES\tmark" + kPingOk);

    // Requests whose id, command and arguments are junk: the id comes back
    // byte for byte with "unknown-command".
    std::vector<std::string> ids;
    std::string batch;
    for (int i = 0; i < 64; ++i) {
        std::string id = junk(static_cast<size_t>(rng() % 40), true) + "#" + std::to_string(i);
        std::string command = "X";
        command += junk(static_cast<size_t>(rng() % 20), true);
        ids.push_back(id);
        batch += "REQ\t" + id + "\t" + command + "\t" + junk(rng() % 300, true) + "\n";
    }
    rig.engine->send(batch);
    for (const std::string& id : ids)
        EXPECT_EQ(rig.engine->waitFor("RES\t").value_or("<none>"), errOf(id, "unknown-command"));
    EXPECT_TRUE(rig.pingServed());
    EXPECT_EQ(stateValue(rig.state(), "running"), "1");
    EXPECT_EQ(rig.finish(), 0);
    EXPECT_EQ(readCallLog(rig.log).leaks(), "");
}

TEST(BadInput, NulBytesAndBrokenUtf8InsideFields) {
    Rig rig;
    const std::string nul(1, '\0');
    const std::string broken = "\xFF\xFE\xC3";                    // not UTF-8
    const std::string id = "a" + nul + "b" + broken + "\r" + "e"; // CR inside stays
    EXPECT_EQ(rig.answer(id, "PING"), "RES\t" + id + kPingOk);
    EXPECT_EQ(rig.answer("c", "PI" + nul + "NG"), errOf("c", "unknown-command"));
    EXPECT_EQ(rig.answer("c2", "PING" + nul), errOf("c2", "unknown-command"));
    // A number with a NUL inside does not read: the default is taken.
    EXPECT_EQ(rig.answer("t", "TRIGGERS", {"1,1,2" + nul + "0,20000,3" + nul + ",180,1"}),
              "RES\tt\tOK\tTRIGGERS\t1");
    EXPECT_EQ(
        rig.answer("s", "START", {"as" + nul + "io", rig.device, "48000", "64", "1", "2", "0"}),
        errOf("s", "Ce moteur natif V2.2.4 est dédié à ASIO"));
    EXPECT_EQ(
        rig.answer("s2", "START", {"asio" + broken, rig.device, "48000", "64", "1", "2", "0"}),
        errOf("s2", "Ce moteur natif V2.2.4 est dédié à ASIO"));
    // Paths with a NUL byte, decoded or raw, name no file.
    EXPECT_TRUE(isOpenError(rig.answer("p1", "PRELOAD", {"x%00y.wav"}), "p1", "x" + nul + "y.wav"));
    EXPECT_TRUE(
        isOpenError(rig.answer("p2", "PRELOAD", {"x" + nul + "y.wav"}), "p2", "x" + nul + "y.wav"));
    EXPECT_TRUE(isOpenError(rig.answer("p3", "PRELOAD", {"%FF%FE%C3missing.wav"}), "p3",
                            broken + "missing.wav"));
    EXPECT_EQ(rig.answer("g", "GAIN", {broken + nul, "0.5" + nul}), "RES\tg\tOK\tGAIN\t1");
    EXPECT_EQ(rig.answer("v", "STOPVOICE", {nul}), "RES\tv\tOK\tSTOPVOICE\t1");

    // A voice whose id holds a NUL and broken UTF-8 plays and finishes; the
    // event carries the id percent-encoded.
    const std::string clip = shortClip();
    ASSERT_EQ(stateValue(rig.start(), "running"), "1");
    EXPECT_EQ(rig.answer("play", "PLAY", {"%FF" + nul + broken + " %C3%A9", clip, "1"}),
              "RES\tplay\tOK\tPLAY\t1");
    EXPECT_TRUE(rig.waitForEvent("TAVRI_DONE", "%FF%00%FF%FE%C3%20%C3%A9"));
    EXPECT_TRUE(rig.pingServed());
    EXPECT_EQ(rig.finish(), 0);
    EXPECT_EQ(readCallLog(rig.log).leaks(), "");
}

TEST(BadInput, FieldsNearTheLineLimit) {
    Rig rig;
    const std::string clip = shortClip();
    ASSERT_EQ(stateValue(rig.start(), "running"), "1");
    // Each request line is exactly as long as a line may be.
    auto fill = [](const std::string& before, const std::string& after, char c) {
        return std::string(kLongestLine - before.size() - after.size(), c);
    };
    const std::string idHead = "REQ\tbig\tPLAY\t", idTail = "\t" + clip + "\t1";
    const std::string bigId = fill(idHead, idTail, 'k');
    rig.engine->sendLine(idHead + bigId + idTail);
    EXPECT_EQ(rig.engine->waitFor("RES\t").value_or("<none>"), "RES\tbig\tOK\tPLAY\t1");
    EXPECT_TRUE(rig.waitForEvent("TAVRI_DONE", bigId));

    const std::string pathHead = "REQ\tpath\tPRELOAD\t";
    const std::string bigPath = fill(pathHead, "", 'p');
    rig.engine->sendLine(pathHead + bigPath);
    EXPECT_TRUE(isOpenError(rig.engine->waitFor("RES\t").value_or("<none>"), "path", bigPath));

    // A trigger spec of many entries keeps the first eight.
    const std::string trigHead = "REQ\ttrig\tTRIGGERS\t";
    std::string spec;
    while (spec.size() + 32 < kLongestLine - trigHead.size()) spec += "1,1,20,20000,35,180,1;";
    spec += fill(trigHead + spec, "", ';');
    rig.engine->sendLine(trigHead + spec);
    EXPECT_EQ(rig.engine->waitFor("RES\t").value_or("<none>"), "RES\ttrig\tOK\tTRIGGERS\t1");

    // Leading zeros are digits like any other: a device index of a million
    // digits names a device.
    const std::string startHead = "REQ\tdev\tSTART\tasio\t";
    const std::string startTail = rig.other + "\t48000\t64\t1\t2\t0";
    rig.engine->sendLine(startHead + fill(startHead, startTail, '0') + startTail);
    const std::string started = rig.engine->waitFor("RES\t").value_or("<none>");
    EXPECT_EQ(stateValue(started, "deviceName"), vh::percentEncode(registeredDevices()[1].name));

    const std::string backHead = "REQ\tback\tSTART\t", backTail = "\t0\t48000\t64\t1\t2\t0";
    rig.engine->sendLine(backHead + fill(backHead, backTail, 'a') + backTail);
    EXPECT_EQ(rig.engine->waitFor("RES\t").value_or("<none>"),
              errOf("back", "Ce moteur natif V2.2.4 est dédié à ASIO"));
    const std::string gainHead = "REQ\tgain\tGAIN\tx\t";
    rig.engine->sendLine(gainHead + fill(gainHead, "1", '0') + "1");
    EXPECT_EQ(rig.engine->waitFor("RES\t").value_or("<none>"), "RES\tgain\tOK\tGAIN\t1");
    const std::string stopHead = "REQ\tsv\tSTOPVOICE\t";
    rig.engine->sendLine(stopHead + fill(stopHead, "", 'k'));
    EXPECT_EQ(rig.engine->waitFor("RES\t").value_or("<none>"), "RES\tsv\tOK\tSTOPVOICE\t1");

    EXPECT_EQ(stateValue(rig.state(), "running"), "1");
    EXPECT_TRUE(rig.pingServed());
    EXPECT_EQ(rig.finish(), 0);
}

// --- extreme numbers -------------------------------------------------------------------

const std::string kMax = "9223372036854775807";
const std::string kMin = "-9223372036854775808";
const std::string kBeyond = "9223372036854775808"; // not a 64-bit integer: the default

struct StartCase {
    std::vector<std::string> args; // after the device index; "D" the device, "O" the other
    std::map<std::string, std::string> want;
};

TEST(BadInput, ExtremeNumbersInEveryStartField) {
    // The second device does not report its rate: START's rate is used.
    Rig rig("", "fault.getSampleRate = -1000");
    const std::string clip = shortClip();
    const std::string first = rig.first, other = vh::percentEncode(registeredDevices()[1].name);
    const StartCase cases[] = {
        {{"D", "48000", kMax, "1", kMax, kMax, kMax, kMax},
         {{"requestedBuffer", kMax},
          {"actualBuffer", "2048"},
          {"channels", "2"},
          {"outputChannels", "2"},
          {"firstOutputChannel", "0"}}},
        {{"D", "48000", kMin, kMin, kMin, kMin, kMin, kMin},
         {{"requestedBuffer", "64"},
          {"actualBuffer", "64"},
          {"channels", "1"},
          {"outputChannels", "0"},
          {"firstOutputChannel", "0"}}},
        {{"D", "48000", kMin, "0", "1", kMax, "1", kMin},
         {{"requestedBuffer", kMin},
          {"actualBuffer", "64"},
          {"channels", "1"},
          {"outputChannels", "1"}}},
        {{"D", "48000", "32", kMax, "2", "1", "2", "1"},
         {{"requestedBuffer", "64"},
          {"channels", "1"},
          {"outputChannels", "1"},
          {"firstOutputChannel", "1"}}},
        {{"D", "48000", kBeyond, "0", kBeyond, kBeyond, kBeyond, kBeyond},
         {{"requestedBuffer", "64"}, {"channels", "2"}, {"outputChannels", "2"}}},
        {{kMax, "48000", "64", "1", "2", "0"}, {{"deviceName", first}}},
        {{kMin, "48000", "64", "1", "2", "0"}, {{"deviceName", first}}},
        {{kBeyond, "48000", "64", "1", "2", "0"}, {{"deviceName", first}}},
        {{"-0", "48000", "64", "1", "2", "0"}, {{"deviceName", first}}},
        {{"O", kMax, "64", "1", "2", "0"}, {{"deviceName", other}, {"sampleRate", kMax}}},
        {{"O", kMin, "64", "1", "2", "0"}, {{"sampleRate", "48000"}}},
        {{"O", kBeyond, "64", "1", "2", "0"}, {{"sampleRate", "48000"}}},
        {{"O", "1", "64", "1", "2", "0"}, {{"sampleRate", "1"}}},
    };
    for (const StartCase& c : cases) {
        std::vector<std::string> args = {"asio"};
        for (const std::string& a : c.args)
            args.push_back(a == "D" ? rig.device : a == "O" ? rig.other : a);
        const std::string started = rig.start(args);
        SCOPED_TRACE(started);
        ASSERT_EQ(stateValue(started, "running"), "1");
        for (const auto& [key, value] : c.want) EXPECT_EQ(stateValue(started, key), value) << key;
        // Whatever the numbers, the engine plays and stops.
        ASSERT_TRUE(rig.waitForCallbacks(rig.number("callbacks") + 4));
        EXPECT_EQ(rig.answer("p", "PLAY", {"x", clip, "1"}), "RES\tp\tOK\tPLAY\t1");
        EXPECT_EQ(stateValue(rig.request("STOP"), "running"), "0");
    }
    EXPECT_TRUE(rig.pingServed());
    EXPECT_EQ(rig.finish(), 0);
    EXPECT_EQ(readCallLog(rig.log).leaks(), "");
}

// LEVELS lines keep their shape: eight items of position, a level from 0
// to 100 and an on value of 0 or 1.
std::string malformedLevels(const std::vector<std::string>& events) {
    for (const std::string& line : events) {
        const std::vector<std::string> f = fields(line);
        if (f.size() != 4 || f[1] != "LEVELS") continue;
        const std::vector<std::string> items = split(f[3], ',');
        if (items.size() != 8) return line;
        for (size_t i = 0; i < items.size(); ++i) {
            const std::vector<std::string> p = split(items[i], ':');
            if (p.size() != 3 || p[0] != std::to_string(i + 1)) return line;
            const int level = std::stoi(p[1]);
            if (level < 0 || level > 100 || (p[2] != "0" && p[2] != "1")) return line;
        }
    }
    return "";
}

TEST(BadInput, ExtremeNumbersInTriggerSpecsAndGains) {
    Rig rig;
    const std::string clip = shortClip();
    ASSERT_EQ(stateValue(rig.start(), "running"), "1");
    const std::string specs[] = {
        kMax + "," + kMax + ",1e308,1e308,1e308," + kMax + "," + kMax,
        kMin + "," + kMin + ",-1e308,-1e308,-1e308," + kMin + "," + kMin,
        "1,1,nan,nan,nan,0,1;2,1,NaN,20000,35,180,1;3,1,20,nan,35,180,1;4,1,20,20000,nan,180,1",
        "1,1,inf,-inf,inf," + kMin + ",1;2,1,-inf,inf,-inf," + kMax + ",1;3," + kMax +
            ",20,20000,0,1,1",
        "1,1,0x1p1023,4.9e-324,1e-320,180,1;2,1,-0,-0,-0,-0,-0;3,1,1e999,-1e999,1e999,1,1",
        kBeyond + "," + kBeyond + ",20,20000,35," + kBeyond + "," + kBeyond,
        "1,1,20,20000,0," + kMin + ",1;2,1,20,20000,0,0,1;3,1,20,20000,0,-1,1",
    };
    for (const std::string& spec : specs) {
        SCOPED_TRACE(spec);
        EXPECT_EQ(rig.answer("t", "TRIGGERS", {spec}), "RES\tt\tOK\tTRIGGERS\t1");
        ASSERT_TRUE(rig.waitForCallbacks(rig.number("callbacks") + 150)); // about 0.2 s of input
        EXPECT_EQ(stateValue(rig.state(), "running"), "1");
    }
    // Gains of every extreme: each voice still plays to its end.
    const std::string gains[] = {"1e308",    "-1e308",   "inf",   "-inf", "nan",
                                 "4.9e-324", "0x1p1023", "1e999", "-0",   "0x1.fffffffffffffp1023",
                                 "-nan",     "1e-400"};
    int n = 0;
    for (const std::string& gain : gains) {
        const std::string id = numbered("g", n++);
        EXPECT_EQ(rig.answer(id, "PLAY", {id, clip, gain}), "RES\t" + id + "\tOK\tPLAY\t1") << gain;
        EXPECT_EQ(rig.answer("gain", "GAIN", {id, gain}), "RES\tgain\tOK\tGAIN\t1") << gain;
        EXPECT_TRUE(rig.waitForEvent("TAVRI_DONE", id)) << gain;
    }
    EXPECT_EQ(malformedLevels(rig.engine->events()), "");
    EXPECT_TRUE(rig.pingServed());
    EXPECT_EQ(rig.finish(), 0);
}

// --- clip paths that name no file ---------------------------------------------------

TEST(BadInput, DirectoriesAndDevicesAsClipPaths) {
    Rig rig;
    std::vector<std::string> paths;
#ifdef _WIN32
    // Device names open as devices; a serial port would never give data.
    paths = {"NUL", "CON", "CONIN$", "AUX", "COM1", "\\\\.\\NUL", "C:\\windows", "C:\\"};
#else
    const std::string fifo = dataDir() + "/bad-fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    paths = {"/dev/null", "/dev/zero", "/dev/tty", dataDir(), "/", fifo};
#endif
    int n = 0;
    for (const std::string& path : paths) {
        const std::string id = numbered("p", n++);
        EXPECT_TRUE(isOpenError(rig.answer(id, "PRELOAD", {vh::percentEncode(path)}), id, path));
    }
    ASSERT_EQ(stateValue(rig.start(), "running"), "1");
    for (const std::string& path : paths) {
        const std::string id = numbered("q", n++);
        EXPECT_TRUE(
            isOpenError(rig.answer(id, "PLAY", {"v", vh::percentEncode(path), "1"}), id, path));
    }
    EXPECT_EQ(stateValue(rig.state(), "voices"), "0");
    EXPECT_TRUE(rig.pingServed());
    EXPECT_EQ(rig.finish(), 0);
}

// --- a parent that stops reading --------------------------------------------------------

TEST(BadInput, ParentClosingTheOutputLeavesTheEngineServingUntilItsInputEnds) {
    Rig rig;
    const std::string clip = shortClip();
    ASSERT_EQ(stateValue(rig.start(), "running"), "1");
    ASSERT_TRUE(rig.waitForCallbacks(20));
    rig.engine->closeStdout();
    rig.engine->sendLine("REQ\twake\tPING"); // its line lets the reader close the pipe
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!rig.engine->outputEnded() && std::chrono::steady_clock::now() < until)
        rig.engine->readLine(100ms);
    ASSERT_TRUE(rig.engine->outputEnded());

    // Every answer and event from now on meets a closed pipe. The driver's
    // log shows that the requests are still carried out.
    std::string batch;
    for (int i = 0; i < 200; ++i) {
        batch +=
            "REQ\t" + std::to_string(i) + "\tPLAY\tv" + std::to_string(i) + "\t" + clip + "\t0.5\n";
        batch += "REQ\ts" + std::to_string(i) + "\tSTATE\n";
    }
    rig.engine->send(batch);
    std::this_thread::sleep_for(300ms); // events go out meanwhile
    rig.engine->send("REQ\tstop\tSTOP\nREQ\tlist\tLIST\nREQ\tstart\tSTART\tasio\t" + rig.device +
                     "\t48000\t64\t1\t2\t0\n");
    std::this_thread::sleep_for(300ms);
    rig.engine->send("REQ\tt\tTRIGGERS\t1,1,20,20000,35,180,1\nREQ\tlast\tSTOP\n"
                     "REQ\tagain\tSTART\tasio\t" +
                     rig.device + "\t48000\t64\t1\t2\t0\n");
    std::this_thread::sleep_for(300ms);
    rig.engine->closeStdin();
    EXPECT_EQ(rig.engine->wait(), 0);

    const CallLog log = readCallLog(rig.log);
    EXPECT_EQ(log.leaks(), "");
    EXPECT_EQ(log.calls.at("start"), 3);
    EXPECT_EQ(log.calls.at("disposeBuffers"), 3); // the last by the end of the input
    EXPECT_EQ(log.objects.size(), 5u);            // two LIST probes, three STARTs
    EXPECT_GT(log.outputReady, 0);
}

// --- driver faults while starting and while running -----------------------------------------

struct FaultCase {
    std::string name, settings;
    std::string startAnswer;                 // "" for a running driver, else the ERR message
    std::map<std::string, std::string> want; // state values after a successful START
    int64_t xruns;                           // driver messages counted
    bool voiceEnds;                          // a PLAY runs to its end while started
    std::string rate;                        // START's rate
};

FaultCase refused(const std::string& name, const std::string& settings,
                  const std::string& message) {
    return {name, settings, message, {}, 0, false, "48000"};
}

FaultCase runs(const std::string& name, const std::string& settings,
               std::map<std::string, std::string> want = {}, int64_t xruns = 0,
               bool voiceEnds = true, const std::string& rate = "48000") {
    return {name, settings, "", std::move(want), xruns, voiceEnds, rate};
}

// A driver reporting no usable rate: START's 22050 is taken.
FaultCase rateFallback(const std::string& name, const std::string& settings) {
    return runs(name, settings, {{"sampleRate", "22050"}}, 0, true, "22050");
}

const std::vector<FaultCase>& faultCases() {
    static const std::vector<FaultCase> cases = {
        refused("Create", "fault.create = 0x80004005",
                "Impossible d'ouvrir EngTest Drums: CoCreate 0x80004005"),
        refused("Init", "fault.init = yes", "Le driver ASIO refuse l'initialisation"),
        refused("GetChannels", "fault.getChannels = -1000", "ASIO getChannels a échoué"),
        refused("NoInputs", "inputs = 0\ninput.0 =", "Ce driver ASIO n'expose aucune entrée"),
        refused("CreateBuffers", "fault.createBuffers = -1000",
                "ASIO createBuffers a échoué (-1000)"),
        refused("UnreadableInput", "input.0 = wav /nonexistent/take.wav",
                "ASIO createBuffers a échoué (-999)"),
        refused("Start", "fault.start = -1000", "ASIO start a échoué"),
        runs("GetBufferSize", "fault.getBufferSize = -1000",
             {{"minBuffer", "32"},
              {"maxBuffer", "2048"},
              {"preferredBuffer", "128"},
              {"granularity", "-1"},
              {"actualBuffer", "64"}}),
        rateFallback("GetSampleRate", "fault.getSampleRate = -1000"),
        runs("RateHalf", "fault.sample_rate = 44099.5", {{"sampleRate", "44100"}}, 0, true,
             "22050"),
        rateFallback("RateZero", "fault.sample_rate = 0"),
        rateFallback("RateNegative", "fault.sample_rate = -48000"),
        rateFallback("RateNan", "fault.sample_rate = nan"),
        rateFallback("RateInfinite", "fault.sample_rate = inf"),
        rateFallback("RateHuge", "fault.sample_rate = 1e300"),
        runs("GetLatencies", "fault.getLatencies = -1000"),
        runs("GetChannelInfo", "fault.getChannelInfo = -1000"),
        runs("GetChannelInfoSome", "fault.getChannelInfo.channels = in0 out1"),
        runs("CallsNeverMade",
             "fault.canSampleRate = -1000\nfault.setSampleRate = -1000\n"
             "fault.getClockSources = -1000\nfault.setClockSource = -1000\n"
             "fault.getSamplePosition = -1000\nfault.controlPanel = -1000\nfault.future = -1000"),
        runs("CallbacksInStart", "fault.callbacks_in_start = 3"),
        runs("CallbacksInStartOnItsThread",
             "fault.callbacks_in_start = 3\nfault.callbacks_in_start_thread = driver"),
        runs("OutputReady", "fault.outputReady = -1000"),
        runs("Stop", "fault.stop = -1000"),
        runs("DisposeBuffers", "fault.disposeBuffers = -1000"),
        runs("SlowStop", "fault.stop_delay_ms = 60"),
        runs("CallbacksAfterStop", "fault.callbacks_after_stop = 10"),
        runs("Index2", "fault.index2_every = 3"),
        // Messages that leave the driver running (a reset's restart has
        // tests of its own): only the overloads are xruns.
        runs("Messages",
             "fault.resync_at = 8\nfault.latency_change_at = 9\nfault.overload_at = 10 11", {}, 2),
        runs("NullBuffers", "fault.null_buffers = in0 out0"),
        runs("NullOutputs", "fault.null_buffers = out0 out1"),
        runs("GoesQuiet", "max_buffers = 5", {}, 0, false),
    };
    return cases;
}

// One engine process meets every fault in turn: the driver reads its
// configuration at each creation. LIST probes the faulty device, START
// opens it, a clip plays, STOP closes it; afterwards its call log shows
// every object released once and as many counted callbacks as outputReady
// calls.
TEST(BadInput, EveryDriverFaultWhileStartingAndRunning) {
    Rig rig;
    const std::string clip = shortClip();
    for (const FaultCase& c : faultCases()) {
        SCOPED_TRACE(c.name + ": " + c.settings);
        rig.configure(c.settings, c.name);
        const std::string list = rig.request("LIST");
        EXPECT_EQ(list.rfind("RES\tr", 0), 0u);
        EXPECT_NE(list.find("\tOK\tDEVICES\t"), std::string::npos) << list;
        const int64_t callbacks0 = rig.number("callbacks"), xruns0 = rig.number("xruns");

        const std::string started =
            rig.start({"asio", rig.device, c.rate, "64", "1", "2", "0", "2", "0"});
        if (!c.startAnswer.empty()) {
            EXPECT_EQ(fields(started).size(), 5u);
            EXPECT_EQ(fields(started).at(2), "ERR") << started;
            EXPECT_EQ(fields(started).at(3), c.startAnswer);
            EXPECT_EQ(stateValue(rig.state(), "running"), "0");
            EXPECT_EQ(rig.answer("p", "PLAY", {"x", clip, "1"}),
                      errOf("p", "ASIO natif non démarré"));
        } else {
            ASSERT_EQ(stateValue(started, "running"), "1") << started;
            for (const auto& [key, value] : c.want)
                EXPECT_EQ(stateValue(started, key), value) << key;
            ASSERT_TRUE(rig.waitForCallbacks(callbacks0 + (c.voiceEnds ? 12 : 3)));
            const std::string id = "voice-" + c.name;
            EXPECT_EQ(rig.answer("p", "PLAY", {id, clip, "1"}), "RES\tp\tOK\tPLAY\t1");
            if (c.voiceEnds) {
                EXPECT_TRUE(rig.waitForEvent("TAVRI_DONE", id));
            }
            EXPECT_EQ(stateValue(rig.request("STOP"), "running"), "0");
        }
        EXPECT_TRUE(rig.pingServed());

        const CallLog log = readCallLog(rig.log);
        EXPECT_EQ(log.leaks(), "");
        const bool notCreated = c.name == "Create";
        EXPECT_EQ(log.objects.size(), notCreated ? 0u : 2u); // LIST's probe and START
        EXPECT_EQ(log.refusedCreations, notCreated ? 2 : 0);
        EXPECT_EQ(rig.number("callbacks") - callbacks0, log.outputReady);
        EXPECT_EQ(rig.number("xruns") - xruns0, c.xruns);
        if (c.name == "CallbacksAfterStop") {
            EXPECT_EQ(log.late, 10);
        }
    }
    EXPECT_EQ(rig.finish(), 0);
}

} // namespace
} // namespace vhtest
