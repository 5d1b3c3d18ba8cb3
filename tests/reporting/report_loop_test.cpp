// The report thread on its own: a trigger bank's results and a mixer's
// finished ids, without a driver or an engine, and the event lines it writes
// for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/test_views.hpp"
#include "common/wav_bytes.hpp"
#include "platform/platform.hpp"
#include "playback/mixer.hpp"
#include "protocol/line_writer.hpp"
#include "reporting/reporter.hpp"
#include "stdout_capture.hpp"
#include "triggers/trigger_bank.hpp"

namespace vh {
namespace {

using vh::testing::numbered;
using vhtest::StdoutCapture;
using vhtest::tabFields;

struct Slot {
    int position; // 1 to 8
    int32_t edge;
    int32_t level;
    int32_t on;
};

// A report thread run as START would run it, with the results and finished
// ids set before its first pass.
class ReportRig {
  public:
    explicit ReportRig(const std::vector<Slot>& slots = {},
                       const std::vector<std::string>& done = {}) {
        for (const Slot& s : slots) {
            TriggerBankTestView::setLevel(bank, s.position - 1, s.level);
            TriggerBankTestView::setOn(bank, s.position - 1, s.on);
            TriggerBankTestView::pushEdge(bank, s.position - 1, Edge{s.edge, s.level});
        }
        for (const std::string& id : done) mixer.finished().push(FinishedVoice{id, nullptr});
        if (!slots.empty() || !done.empty()) reporter.wake.send();
        begin();
    }
    ~ReportRig() { end(); }

    void begin() { reporter.launch(); }
    // The stop sequence's part, once no cycle runs: the thread makes its
    // last pass and ends.
    void end() { reporter.finish(); }
    void finishedVoice(const std::string& id) { mixer.finished().push(FinishedVoice{id, nullptr}); }

    StdoutCapture out; // before the reporter: its thread writes into it
    TriggerBank bank;
    Mixer mixer;
    Reporter reporter{bank, mixer};
};

std::string payload(const std::string& line) {
    std::vector<std::string> f = tabFields(line);
    return f.size() == 4 ? f[3] : "<" + line + ">";
}

int64_t eventTime(const std::string& line) {
    return std::stoll(tabFields(line).at(2));
}

const std::string kQuiet = "1:0:0,2:0:0,3:0:0,4:0:0,5:0:0,6:0:0,7:0:0,8:0:0";

TEST(ReportLoop, FirstPassWritesEdgesThenLevelsWithOneTime) {
    const int64_t before = platform::wallClockMillis();
    ReportRig r({{3, 1, 87, 1}});
    ASSERT_TRUE(r.out.waitForEvents("LEVELS", 1));
    r.end();
    const int64_t after = platform::wallClockMillis();
    const std::vector<std::string> lines = r.out.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(tabFields(lines[0]).at(1), "EDGES");
    EXPECT_EQ(payload(lines[0]), "3:1:87");
    EXPECT_EQ(tabFields(lines[1]).at(1), "LEVELS");
    EXPECT_EQ(payload(lines[1]), "1:0:0,2:0:0,3:87:1,4:0:0,5:0:0,6:0:0,7:0:0,8:0:0");
    EXPECT_EQ(eventTime(lines[0]), eventTime(lines[1]));
    EXPECT_GE(eventTime(lines[0]), before);
    EXPECT_LE(eventTime(lines[0]), after);
    EXPECT_EQ(r.bank.results().peekEdge(2), 0); // taken
    EXPECT_EQ(r.bank.results().level(2), 87);   // only read
}

struct EdgeCase {
    std::vector<Slot> slots;
    std::string edges;
};

TEST(ReportLoop, EdgesPayloads) {
    const EdgeCase cases[] = {
        {{{3, 1, 87, 1}}, "3:1:87"},
        {{{5, -1, 12, 0}}, "5:-1:12"}, // a release, never 4294967295
        {{{7, 2, 60, 1}, {2, 1, 50, 1}}, "2:1:50,7:2:60"},
        {{{1, 1, 100, 1}, {8, -1, 0, 0}}, "1:1:100,8:-1:0"},
        {{{1, 1, 1, 1},
          {2, 2, 2, 1},
          {3, -1, 3, 0},
          {4, 1, 4, 1},
          {5, 2, 5, 1},
          {6, -1, 6, 0},
          {7, 1, 7, 1},
          {8, 2, 8, 1}},
         "1:1:1,2:2:2,3:-1:3,4:1:4,5:2:5,6:-1:6,7:1:7,8:2:8"},
        // Codes other than the three are passed on as they are.
        {{{4, 7, 33, 0}}, "4:7:33"},
    };
    for (const EdgeCase& c : cases) {
        ReportRig r(c.slots);
        ASSERT_TRUE(r.out.waitForEvents("LEVELS", 1));
        r.end();
        const std::vector<std::string> edges = r.out.events("EDGES");
        ASSERT_EQ(edges.size(), 1u) << c.edges;
        EXPECT_EQ(payload(edges[0]), c.edges);
        for (int i = 0; i < kTriggerSlots; ++i) EXPECT_EQ(r.bank.results().edges(i).size(), 0u);
    }
}

// Edges that wait together (a report thread held back while a hit came and
// went) all go out, each position's in order and with its own level: one
// item per position per line, on consecutive lines of one pass.
TEST(ReportLoop, WaitingEdgesGoOutOnConsecutiveLines) {
    ReportRig r;
    r.end(); // held back
    TriggerBankTestView::pushEdge(r.bank, 0, Edge{EdgeOnset, 80});
    TriggerBankTestView::pushEdge(r.bank, 0, Edge{EdgeRelease, 12});
    TriggerBankTestView::pushEdge(r.bank, 0, Edge{EdgeOnset, 75});
    TriggerBankTestView::pushEdge(r.bank, 2, Edge{EdgeOnset, 50});
    TriggerBankTestView::pushEdge(r.bank, 2, Edge{EdgeRetrigger, 90});
    TriggerBankTestView::pushEdge(r.bank, 7, Edge{EdgeRelease, 3});
    const size_t before = r.out.lines().size();
    r.begin();
    ASSERT_TRUE(r.out.waitForEvents("EDGES", 3));
    r.end();
    const std::vector<std::string> lines = r.out.lines();
    ASSERT_GE(lines.size(), before + 3);
    std::vector<std::string> edges;
    for (size_t i = before; i < before + 3; ++i) {
        EXPECT_EQ(tabFields(lines[i]).at(1), "EDGES") << lines[i];
        EXPECT_EQ(eventTime(lines[i]), eventTime(lines[before]));
        edges.push_back(payload(lines[i]));
    }
    EXPECT_EQ(edges,
              (std::vector<std::string>{"1:1:80,3:1:50,8:-1:3", "1:-1:12,3:2:90", "1:1:75"}));
    EXPECT_EQ(r.out.events("EDGES").size(), 3u);
    for (int i = 0; i < kTriggerSlots; ++i) EXPECT_EQ(r.bank.results().edges(i).size(), 0u);
}

TEST(ReportLoop, QuietLevelsAtMostEvery16Ms) {
    ReportRig r;
    ASSERT_TRUE(r.out.waitForEvents("LEVELS", 6));
    r.end();
    EXPECT_TRUE(r.out.events("EDGES").empty());
    EXPECT_TRUE(r.out.events("TAVRI_DONE").empty());
    const std::vector<std::string> levels = r.out.events("LEVELS");
    for (size_t i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(payload(levels[i]), kQuiet);
        if (i > 0) {
            // 16 ms on the monotonic clock; the wall clock's milliseconds
            // are cut, so 15 at the least.
            EXPECT_GE(eventTime(levels[i]) - eventTime(levels[i - 1]), 15);
        }
    }
    // Nothing but event lines went out, each whole.
    for (const std::string& line : r.out.lines()) EXPECT_EQ(tabFields(line).size(), 4u) << line;
}

TEST(ReportLoop, FinishedVoicesInOrderPercentEncoded) {
    ReportRig r({}, {"kick 1", "", "a%b;c", "caf\xC3\xA9", "snare", "x\ty\nz"});
    ASSERT_TRUE(r.out.waitForEvents("TAVRI_DONE", 6));
    r.end();
    const std::vector<std::string> done = r.out.events("TAVRI_DONE");
    std::vector<std::string> ids;
    for (const std::string& line : done) ids.push_back(payload(line));
    EXPECT_EQ(ids, (std::vector<std::string>{"kick%201", "", "a%25b%3Bc", "caf%C3%A9", "snare",
                                             "x%09y%0Az"}));
    EXPECT_TRUE(r.mixer.finished().empty());
    // All of one pass, after its LEVELS line.
    const std::vector<std::string> lines = r.out.lines();
    EXPECT_EQ(tabFields(lines.at(0)).at(1), "LEVELS");
    for (const std::string& line : done) EXPECT_EQ(eventTime(line), eventTime(lines[0]));
}

TEST(ReportLoop, WakesForEdgesWhileRunning) {
    ReportRig r;
    ASSERT_TRUE(r.out.waitForEvents("LEVELS", 1));
    for (int i = 1; i <= 20; ++i) {
        TriggerBankTestView::setLevel(r.bank, 5, i);
        TriggerBankTestView::pushEdge(r.bank, 5, Edge{i % 2 == 1 ? 1 : -1, i});
        r.reporter.wake.send();
        ASSERT_TRUE(r.out.waitForEvents("EDGES", static_cast<size_t>(i))) << i;
    }
    r.end();
    const std::vector<std::string> edges = r.out.events("EDGES");
    ASSERT_EQ(edges.size(), 20u);
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(payload(edges[i - 1]),
                  "6:" + std::string(i % 2 ? "1" : "-1") + ":" + std::to_string(i));
}

// What waits when the run ends goes out in its last pass, even without a
// signal of its own; nothing is lost or doubled, and nothing is left for the
// next run.
TEST(ReportLoop, PendingResultsAtStopAreWrittenOnce) {
    ReportRig r;
    for (int round = 1; round <= 20; ++round) {
        ASSERT_TRUE(r.out.waitForEvents("LEVELS", static_cast<size_t>(round)));
        r.finishedVoice("id" + std::to_string(round));
        TriggerBankTestView::setLevel(r.bank, 0, round);
        TriggerBankTestView::pushEdge(r.bank, 0, Edge{1, round});
        r.end(); // no signal of their own
        EXPECT_TRUE(r.bank.results().edges(0).empty()) << round;
        EXPECT_TRUE(r.mixer.finished().empty()) << round;
        r.begin();
    }
    ASSERT_TRUE(r.out.waitForEvents("LEVELS", 21));
    r.end();
    std::vector<std::string> edges, done;
    for (const std::string& line : r.out.events("EDGES")) edges.push_back(payload(line));
    for (const std::string& line : r.out.events("TAVRI_DONE")) done.push_back(payload(line));
    ASSERT_EQ(edges.size(), 20u);
    ASSERT_EQ(done.size(), 20u);
    for (int round = 1; round <= 20; ++round) {
        EXPECT_EQ(edges[static_cast<size_t>(round - 1)], "1:1:" + std::to_string(round));
        EXPECT_EQ(done[static_cast<size_t>(round - 1)], "id" + std::to_string(round));
    }
}

TEST(ReportLoop, EndedThreadWritesNothingMore) {
    ReportRig r;
    ASSERT_TRUE(r.out.waitForEvents("LEVELS", 1));
    r.end();
    const size_t lines = r.out.lines().size();
    TriggerBankTestView::pushEdge(r.bank, 3, Edge{1, 0});
    r.reporter.wake.send();
    platform::sleepMillis(30);
    EXPECT_EQ(r.out.lines().size(), lines);
    EXPECT_EQ(r.bank.results().peekEdge(3), 1); // left for the next thread
}

// A run ended at once still writes all that waits: more edges than one
// line holds per position, and every finished voice, each once, in order.
TEST(ReportLoop, RunEndedAtOnceWritesAllThatWaits) {
    StdoutCapture out;
    TriggerBank bank;
    Mixer mixer;
    Reporter reporter(bank, mixer);
    for (int i = 1; i <= 3; ++i)
        TriggerBankTestView::pushEdge(bank, 0, Edge{i % 2 == 1 ? 1 : -1, i});
    TriggerBankTestView::pushEdge(bank, 4, Edge{1, 40});
    for (int i = 1; i <= 3; ++i) mixer.finished().push(FinishedVoice{numbered("v", i), nullptr});
    reporter.launch();
    reporter.finish();
    EXPECT_EQ(reporter.threads(), 0);
    std::vector<std::string> edges, done;
    for (const std::string& line : out.events("EDGES")) edges.push_back(payload(line));
    for (const std::string& line : out.events("TAVRI_DONE")) done.push_back(payload(line));
    EXPECT_EQ(edges, (std::vector<std::string>{"1:1:1,5:1:40", "1:-1:2", "1:1:3"}));
    EXPECT_EQ(done, (std::vector<std::string>{"v1", "v2", "v3"}));
    for (int i = 0; i < kTriggerSlots; ++i) EXPECT_TRUE(bank.results().edges(i).empty());
    EXPECT_TRUE(mixer.finished().empty());
    reporter.finish(); // no run: nothing to wait for
}

// Results no run began for (the cycles of a start that failed) are dropped
// by finish(): nothing is written, now or by the next run.
TEST(ReportLoop, FinishWithoutARunDropsWhatWaits) {
    StdoutCapture out;
    TriggerBank bank;
    Mixer mixer;
    Reporter reporter(bank, mixer);
    TriggerBankTestView::pushEdge(bank, 2, Edge{1, 70});
    mixer.finished().push(FinishedVoice{"early", nullptr});
    reporter.finish();
    EXPECT_TRUE(bank.results().edges(2).empty());
    EXPECT_TRUE(mixer.finished().empty());
    EXPECT_EQ(reporter.threadId(), std::thread::id()); // no thread for it
    reporter.launch();
    reporter.finish();
    EXPECT_TRUE(out.events("EDGES").empty());
    EXPECT_TRUE(out.events("TAVRI_DONE").empty());
}

// The report thread and the command thread write through the one line
// writer at once: each line is whole, and each writer's lines keep its own
// order (finished voices in the order they ended, responses in the order
// they were given).
TEST(ReportLoop, ReporterAndCommandLinesEachKeepTheirOrder) {
    ReportRig r;
    std::vector<std::string> ended, answered;
    for (int i = 0; i < 100; ++i) {
        ended.push_back(numbered("v", i));
        r.finishedVoice(ended.back());
        r.reporter.wake.send();
        answered.push_back(numbered("r", i));
        std::string response = "RES\t";
        response += answered.back();
        response += "\tSTOPVOICE";
        writeLine(response);
    }
    ASSERT_TRUE(r.out.waitForEvents("TAVRI_DONE", ended.size()));
    r.end();
    std::vector<std::string> done, responses;
    for (const std::string& line : r.out.lines()) {
        const std::vector<std::string> f = tabFields(line);
        if (f.size() == 3 && f[0] == "RES" && f[2] == "STOPVOICE") {
            responses.push_back(f[1]);
        } else if (f.size() == 4 && f[0] == "EV" && f[1] == "TAVRI_DONE") {
            done.push_back(f[3]);
        }
    }
    EXPECT_EQ(done, ended);
    EXPECT_EQ(responses, answered);
}

// Event lines from several threads never mix: each is one whole write.
TEST(WriteLine, ConcurrentLinesStayWhole) {
    StdoutCapture out;
    std::vector<std::string> written;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i)
            written.push_back("EV\tT" + std::to_string(t) + "\t" + std::to_string(i) + "\t" +
                              std::string(static_cast<size_t>(1 + (i * 7919 + t) % 20000),
                                          static_cast<char>('a' + t)));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) writeLine(written[static_cast<size_t>(t * 50 + i)]);
        });
    for (std::thread& w : writers) w.join();
    std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), written.size());
    std::sort(lines.begin(), lines.end());
    std::sort(written.begin(), written.end());
    EXPECT_TRUE(lines == written);
    EXPECT_EQ(out.text().back(), '\n');
}

} // namespace
} // namespace vh
