// The worked examples of docs/protocol.md, replayed against the engine so
// that the reference cannot drift from what the engine does. Each ```session
// block runs one engine process on the simulated driver, with the devices of
// the ```simdriver block it names, in a working folder that holds the files
// the examples use. "-> " lines are written to the engine, "<- " lines must
// come back: READY and response lines one for one and in order, event lines
// in order among the events (other events are skipped, since they are
// asynchronous). The same source runs the native engine and, under Wine,
// engine.exe with simdriver.dll registered.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/wav_bytes.hpp"
#include "engine_process.hpp"
#include "support/rounding.hpp"
#include "wav_files.hpp"

namespace vhtest {
namespace {

// How the document shows the bytes that a reader cannot see.
const std::string kTabMark = "\xE2\x87\xA5"; // U+21E5, a TAB
const std::string kCrMark = "\xE2\x90\x8D";  // U+240D, a CR

// ---------------------------------------------------------------- matching

// A pattern is literal text with three placeholders: {time} and {n} stand for
// a decimal integer (an optional "-" and at least one digit), {*} for any run
// of bytes without a TAB, the empty run included.
bool matchFrom(const std::string& p, size_t pi, const std::string& s, size_t si) {
    while (pi < p.size()) {
        if (p.compare(pi, 3, "{*}") == 0) {
            for (size_t end = si;; ++end) {
                if (matchFrom(p, pi + 3, s, end)) return true;
                if (end == s.size() || s[end] == '\t') return false;
            }
        }
        const bool time = p.compare(pi, 6, "{time}") == 0;
        if (time || p.compare(pi, 3, "{n}") == 0) {
            size_t end = si;
            if (end < s.size() && s[end] == '-') ++end;
            const size_t digits = end;
            while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
            if (end == digits) return false;
            // Digits are taken greedily: a placeholder is never followed by a digit.
            pi += time ? 6 : 3;
            si = end;
            continue;
        }
        if (si == s.size() || p[pi] != s[si]) return false;
        ++pi;
        ++si;
    }
    return si == s.size();
}

bool matches(const std::string& pattern, const std::string& line) {
    return matchFrom(pattern, 0, line, 0);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The bytes a document line stands for.
std::string unmark(const std::string& text) {
    return replaceAll(replaceAll(text, kTabMark, "\t"), kCrMark, "\r");
}

// A line of the engine's output as the document would show it.
std::string mark(const std::string& line) {
    return replaceAll(replaceAll(line, "\t", kTabMark), "\r", kCrMark);
}

// ----------------------------------------------------------------- parsing

struct Step {
    enum Kind { Send, Expect, EndOfInput } kind;
    std::string text; // bytes, markers replaced
    int line;         // in the document, for failure messages
};

struct Session {
    std::string name;
    std::string devices = "studio";
    std::vector<Step> steps;
    int line = 0;
};

struct Document {
    std::vector<Session> sessions;
    std::map<std::string, std::string> devices; // simdriver configurations by name
    std::vector<std::string> problems;
};

std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

Document parseDocument(const std::string& text) {
    Document doc;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    enum { Prose, Other, InSession, InDevices } where = Prose;
    std::string devicesName, devicesText;
    auto problem = [&](const std::string& what) {
        doc.problems.push_back("docs/protocol.md:" + std::to_string(number) + ": " + what);
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("```", 0) == 0) {
            if (where == Prose) {
                const std::vector<std::string> info = words(line.substr(3));
                if (!info.empty() && info[0] == "session") {
                    where = InSession;
                    Session s;
                    s.line = number;
                    for (size_t i = 1; i < info.size(); ++i) {
                        if (info[i].rfind("devices=", 0) == 0) {
                            s.devices = info[i].substr(8);
                        } else if (s.name.empty()) {
                            s.name = info[i];
                        } else {
                            problem("unknown session option '" + info[i] + "'");
                        }
                    }
                    if (s.name.empty()) problem("a session without a name");
                    for (const Session& other : doc.sessions)
                        if (other.name == s.name) problem("two sessions named " + s.name);
                    doc.sessions.push_back(s);
                } else if (!info.empty() && info[0] == "simdriver") {
                    where = InDevices;
                    devicesName = info.size() > 1 ? info[1] : "";
                    devicesText.clear();
                    if (devicesName.empty()) problem("a simdriver block without a name");
                } else {
                    where = Other;
                }
            } else {
                if (where == InSession && doc.sessions.back().steps.empty())
                    problem("session " + doc.sessions.back().name + " has no steps");
                if (where == InDevices) doc.devices[devicesName] = devicesText;
                where = Prose;
            }
            continue;
        }
        if (where == InDevices) {
            devicesText += line + "\n";
        } else if (where == InSession) {
            Session& s = doc.sessions.back();
            if (line.empty() || line[0] == '#') continue;
            if (line.rfind("-> ", 0) == 0) {
                s.steps.push_back({Step::Send, unmark(line.substr(3)), number});
            } else if (line.rfind("<- ", 0) == 0) {
                s.steps.push_back({Step::Expect, unmark(line.substr(3)), number});
            } else if (line == "-- end of input") {
                s.steps.push_back({Step::EndOfInput, "", number});
            } else {
                problem("a session line must start with '-> ', '<- ', '# ' or be "
                        "'-- end of input': " +
                        line);
            }
        } else if (where == Other && (line.rfind("-> ", 0) == 0 || line.rfind("<- ", 0) == 0)) {
            // An example outside a session block would not be checked.
            problem("an example line outside a session block: " + line);
        }
    }
    if (where != Prose) problem("a code block is not closed");
    for (const Session& s : doc.sessions)
        if (doc.devices.count(s.devices) == 0)
            doc.problems.push_back("session " + s.name + " names unknown devices '" + s.devices +
                                   "'");
    return doc;
}

std::string readFile(const std::string& path) {
    std::ifstream in(hostPath(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const Document& document() {
    static const Document doc =
        parseDocument(readFile(std::string(ENGINE_SOURCE_DIR) + "/docs/protocol.md"));
    return doc;
}

// ------------------------------------------------------------ the material

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(hostPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A PCM WAV file with the format fields given as they are, so that the
// loader's refusals can be shown.
std::string pcmWav(uint16_t channels, uint32_t rate, uint16_t blockAlign, uint16_t bits,
                   const std::string& data) {
    using namespace vh::testing;
    return wave(fmtChunk(1, channels, rate, blockAlign, bits) + chunk("data", data));
}

std::vector<float> tone(double seconds, int64_t rate, int channels, double freq, double amp,
                        double decay) {
    const int64_t frames = vh::roundToInt64(seconds * static_cast<double>(rate));
    std::vector<float> s;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(rate);
        const double v =
            amp * std::sin(6.283185307179586 * freq * t) * (decay > 0 ? std::exp(-t / decay) : 1.0);
        for (int c = 0; c < channels; ++c) s.push_back(static_cast<float>(v));
    }
    return s;
}

// The working folder of a session, with the files the document's appendix
// lists; the engine opens relative clip paths from it.
void writeMaterial(const std::string& dir) {
    std::filesystem::create_directories(hostPath(dir + "/kit"));
    writeFloatWav(dir + "/kit/kick.wav", 1, 44100, tone(0.25, 44100, 1, 60, 0.9, 0.06));
    writeFloatWav(dir + "/kit/ride bell.wav", 2, 48000, tone(4.0, 48000, 2, 900, 0.3, 1.5));
    writeBytes(dir + "/kit/8bit.wav", pcmWav(1, 44100, 1, 8, std::string(64, '\x80')));
    writeBytes(dir + "/kit/misaligned.wav", pcmWav(2, 44100, 2, 16, std::string(8, '\0')));
    writeBytes(dir + "/kit/readme.txt", "These are the samples of the test kit.\n");

    // Input 1 of the studio card, looped every 1.5 s: a 1 kHz hit at 0.5 s
    // (50 ms at amplitude 0.5), and at 1.0 s a swell, 100 ms at 0.1 and then
    // 60 ms at 0.5, which fires an onset and then a retrigger.
    constexpr int64_t kRate = 48000;
    std::vector<float> take(static_cast<size_t>(kRate * 3 / 2), 0.0f);
    auto burst = [&](double at, double seconds, double amp) {
        const std::vector<float> t = tone(seconds, kRate, 1, 1000, amp, 0);
        const size_t from = static_cast<size_t>(vh::roundToInt64(at * kRate));
        for (size_t i = 0; i < t.size(); ++i) take[from + i] = t[i];
    };
    burst(0.5, 0.05, 0.5);
    burst(1.0, 0.1, 0.1);
    burst(1.1, 0.06, 0.5);
    writeFloatWav(dir + "/take.wav", 1, kRate, take);
}

// Changes the working folder for the engine started meanwhile; the engine
// inherits it.
class WorkingFolder {
  public:
    explicit WorkingFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(hostPath(dir));
    }
    ~WorkingFolder() { std::filesystem::current_path(old_); }

  private:
    std::filesystem::path old_;
};

// ------------------------------------------------------------------ replay

class Replay {
  public:
    explicit Replay(EngineProcess& engine) : engine_(engine) {}

    void run(const Session& s) {
        for (const Step& step : s.steps) {
            SCOPED_TRACE("docs/protocol.md:" + std::to_string(step.line));
            switch (step.kind) {
            case Step::Send:
                engine_.send(step.text + "\n");
                break;
            case Step::EndOfInput:
                engine_.closeStdin();
                closed_ = true;
                break;
            case Step::Expect:
                if (step.text.rfind("EV\t", 0) == 0) {
                    expectEvent(step.text);
                } else {
                    expectLine(step.text);
                }
                break;
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
        SCOPED_TRACE("docs/protocol.md:" + std::to_string(s.line) + ": end of session " + s.name);
        if (!closed_) engine_.closeStdin();
        // Whatever else the engine writes before it exits must be events.
        while (pull(10s)) {
        }
        EXPECT_TRUE(engine_.outputEnded()) << "the engine's output did not end";
        EXPECT_TRUE(lines_.empty())
            << "lines that the session does not show: " << mark(lines_.front());
        EXPECT_EQ(engine_.wait(30s), 0);
    }

  private:
    // Reads one more line into events_ or lines_; false at the end of the
    // output or when nothing came in time.
    bool pull(std::chrono::milliseconds timeout) {
        auto line = engine_.readLine(timeout);
        if (!line) return false;
        if (line->rfind("EV\t", 0) == 0) {
            events_.push_back(*line);
        } else {
            lines_.push_back(*line);
        }
        return true;
    }

    void expectLine(const std::string& pattern) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (lines_.empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                FAIL() << "no line came in time for: " << mark(pattern);
            if (!pull(1s) && engine_.outputEnded())
                FAIL() << "the output ended before: " << mark(pattern);
        }
        const std::string line = lines_.front();
        lines_.erase(lines_.begin());
        ASSERT_TRUE(matches(pattern, line)) << "expected: " << mark(pattern) << "\n"
                                            << "     got: " << mark(line);
    }

    void expectEvent(const std::string& pattern) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            for (; next_ < events_.size(); ++next_) {
                if (matches(pattern, events_[next_])) {
                    ++next_;
                    return;
                }
            }
            if (std::chrono::steady_clock::now() > deadline ||
                (!pull(1s) && engine_.outputEnded())) {
                std::string last = events_.empty() ? "none" : mark(events_.back());
                FAIL() << "no event matched: " << mark(pattern) << "\n"
                       << events_.size() << " events, the last: " << last;
            }
        }
    }

    EngineProcess& engine_;
    std::vector<std::string> lines_; // READY and responses not yet matched
    std::vector<std::string> events_;
    size_t next_ = 0; // first event not yet passed over
    bool closed_ = false;
};

// ------------------------------------------------------------------- tests

TEST(ProtocolDocument, IsReadAndHoldsCheckedSessions) {
    const Document& doc = document();
    for (const std::string& p : doc.problems) ADD_FAILURE() << p;
    EXPECT_GE(doc.sessions.size(), 5u) << "docs/protocol.md lost its worked sessions";
}

TEST(ProtocolDocument, PlaceholdersMatchOnlyWhatTheySayTheyMatch) {
    struct Case {
        const char* pattern;
        const char* line;
        bool match;
    };
    const Case cases[] = {
        {"EV\tEDGES\t{time}\t1:1:{n}", "EV\tEDGES\t1712345678901\t1:1:97", true},
        {"EV\tEDGES\t{time}\t1:-1:{n}", "EV\tEDGES\t1712345678901\t1:-1:27", true},
        {"EV\tEDGES\t{time}\t1:1:{n}", "EV\tEDGES\t1712345678901\t1:-1:27", false},
        {"EV\tEDGES\t{time}\t1:1:{n}", "EV\tEDGES\t\t1:1:97", false},
        {"EV\tEDGES\t{time}\t1:1:{n}", "EV\tEDGES\t17x\t1:1:97", false},
        {"callbacks={n};xruns=0", "callbacks=-3;xruns=0", true},
        {"callbacks={n};xruns=0", "callbacks=;xruns=0", false},
        {"open a.wav: {*}\t", "open a.wav: File not found.\t", true},
        {"open a.wav: {*}\t", "open a.wav: \t", true},
        {"open a.wav: {*}\t", "open a.wav: x\ty\t", false},
        {"{*}|2,{*}", "0,A|1,B|2,C", true},
        {"RES\t1\tOK\tPING\tx", "RES\t1\tOK\tPING\tx ", false},
        {"RES\t1\tOK\tPING\tx", "RES\t1\tOK\tPING\t", false},
        {"{n}", "12a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matches(c.pattern, c.line), c.match) << mark(c.pattern) << " / " << mark(c.line);
}

TEST(ProtocolDocument, SessionLinesAreParsedStrictly) {
    const std::string doc = "```simdriver studio\n[device]\n```\n"
                            "```session one\n# a note\n-> REQ" +
                            kTabMark + "1" + kTabMark + "PING" + kCrMark + "\n<- RES" + kTabMark +
                            "1\n\n-- end of input\n```\n"
                            "```text\n-> REQ\n```\n"
                            "```session two devices=none\n<= oops\n```\n";
    const Document d = parseDocument(doc);
    ASSERT_EQ(d.sessions.size(), 2u);
    const Session& one = d.sessions[0];
    ASSERT_EQ(one.steps.size(), 3u);
    EXPECT_EQ(one.steps[0].kind, Step::Send);
    EXPECT_EQ(one.steps[0].text, "REQ\t1\tPING\r");
    EXPECT_EQ(one.steps[1].kind, Step::Expect);
    EXPECT_EQ(one.steps[1].text, "RES\t1");
    EXPECT_EQ(one.steps[2].kind, Step::EndOfInput);
    EXPECT_EQ(d.devices.at("studio"), "[device]\n");
    // The stray example in the text block, the bad line, the session without
    // steps and the unknown devices are all reported.
    EXPECT_EQ(d.problems.size(), 4u);
}

class DocumentedSession : public ::testing::TestWithParam<size_t> {};

TEST_P(DocumentedSession, ReplaysAgainstTheEngine) {
    const Document& doc = document();
    ASSERT_LT(GetParam(), doc.sessions.size());
    const Session& s = doc.sessions[GetParam()];
    ASSERT_TRUE(doc.devices.count(s.devices)) << s.devices;

    const std::string dir = dataDir() + "/protocol-doc/" + s.name;
    std::filesystem::remove_all(hostPath(dir));
    writeMaterial(dir);
    const std::string config = dir + "/devices.conf";
    writeBytes(config, doc.devices.at(s.devices));

    WorkingFolder folder(dir);
    EngineProcess engine({"SIMDRIVER_CONFIG=" + config});
    Replay(engine).run(s);
}

std::vector<size_t> sessionIndices() {
    std::vector<size_t> all;
    for (size_t i = 0; i < document().sessions.size(); ++i) all.push_back(i);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Doc, DocumentedSession, ::testing::ValuesIn(sessionIndices()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = document().sessions[info.param].name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DocumentedSession);

} // namespace
} // namespace vhtest
