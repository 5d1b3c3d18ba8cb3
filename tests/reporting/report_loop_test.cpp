// The report thread on its own: the result slots and the done list of a host
// that runs without a driver, and the event lines it writes for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/host.hpp"
#include "platform/platform.hpp"
#include "stdout_capture.hpp"

namespace vh {
namespace {

using vhtest::StdoutCapture;
using vhtest::tabFields;

struct Slot {
    int position; // 1 to 8
    int32_t edge;
    int32_t level;
    int32_t on;
};

// A host whose report thread runs as START would run it, with the slots and
// done list set before its first pass.
class Reporter {
  public:
    explicit Reporter(const std::vector<Slot>& slots = {},
                      const std::vector<std::string>& done = {}) {
        for (const Slot& s : slots) {
            h.levels[s.position - 1] = s.level;
            h.ons[s.position - 1] = s.on;
            h.edges[s.position - 1] = s.edge;
        }
        h.done = done;
        if (!slots.empty() || !done.empty()) h.signal();
        begin();
    }
    ~Reporter() { end(); }

    void begin() {
        h.running = true;
        thread = std::thread(&host::reportLoop, &h);
    }
    // The stop sequence's part: clear the flag, wake the thread; it makes
    // its last pass and ends.
    void end() {
        if (!thread.joinable()) return;
        h.running = false;
        h.signal();
        thread.join();
    }

    StdoutCapture out; // before the host: its thread writes into it
    host h;
    std::thread thread;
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
    Reporter r({{3, 1, 87, 1}});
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
    EXPECT_EQ(r.h.edges[2].load(), 0);   // taken
    EXPECT_EQ(r.h.levels[2].load(), 87); // only read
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
        Reporter r(c.slots);
        ASSERT_TRUE(r.out.waitForEvents("LEVELS", 1));
        r.end();
        const std::vector<std::string> edges = r.out.events("EDGES");
        ASSERT_EQ(edges.size(), 1u) << c.edges;
        EXPECT_EQ(payload(edges[0]), c.edges);
        for (const auto& slot : r.h.edges) EXPECT_EQ(slot.load(), 0);
    }
}

TEST(ReportLoop, QuietLevelsAtMostEvery16Ms) {
    Reporter r;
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
    Reporter r({}, {"kick 1", "", "a%b;c", "caf\xC3\xA9", "snare", "x\ty\nz"});
    ASSERT_TRUE(r.out.waitForEvents("TAVRI_DONE", 6));
    r.end();
    const std::vector<std::string> done = r.out.events("TAVRI_DONE");
    std::vector<std::string> ids;
    for (const std::string& line : done) ids.push_back(payload(line));
    EXPECT_EQ(ids, (std::vector<std::string>{"kick%201", "", "a%25b%3Bc", "caf%C3%A9", "snare",
                                             "x%09y%0Az"}));
    EXPECT_TRUE(r.h.done.empty());
    // All of one pass, after its LEVELS line.
    const std::vector<std::string> lines = r.out.lines();
    EXPECT_EQ(tabFields(lines.at(0)).at(1), "LEVELS");
    for (const std::string& line : done) EXPECT_EQ(eventTime(line), eventTime(lines[0]));
}

TEST(ReportLoop, WakesForEdgesWhileRunning) {
    Reporter r;
    ASSERT_TRUE(r.out.waitForEvents("LEVELS", 1));
    for (int i = 1; i <= 20; ++i) {
        r.h.levels[5] = i;
        r.h.edges[5] = i % 2 == 1 ? 1 : -1;
        r.h.signal();
        ASSERT_TRUE(r.out.waitForEvents("EDGES", static_cast<size_t>(i))) << i;
    }
    r.end();
    const std::vector<std::string> edges = r.out.events("EDGES");
    ASSERT_EQ(edges.size(), 20u);
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(payload(edges[i - 1]),
                  "6:" + std::string(i % 2 ? "1" : "-1") + ":" + std::to_string(i));
}

// What is pending when the flag is cleared goes out in the waiting thread's
// last pass; what comes after that pass (or while the thread was not
// waiting) stays for the next report thread. Nothing is lost or doubled.
TEST(ReportLoop, PendingResultsAtStopAreWrittenOnce) {
    Reporter r;
    for (int round = 1; round <= 20; ++round) {
        ASSERT_TRUE(r.out.waitForEvents("LEVELS", static_cast<size_t>(round)));
        {
            std::lock_guard<std::mutex> lock(r.h.doneMu);
            r.h.done.push_back("id" + std::to_string(round));
        }
        r.h.levels[0] = round;
        r.h.edges[0] = 1;
        r.end(); // no signal of their own: the stop's wake-up carries them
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
    Reporter r;
    ASSERT_TRUE(r.out.waitForEvents("LEVELS", 1));
    r.end();
    const size_t lines = r.out.lines().size();
    r.h.edges[3] = 1;
    r.h.signal();
    platform::sleepMillis(30);
    EXPECT_EQ(r.out.lines().size(), lines);
    EXPECT_EQ(r.h.edges[3].load(), 1); // left for the next thread
}

TEST(ReportLoop, EndsAtItsFirstLookAtTheClearedFlag) {
    // A thread started with the flag already clear writes nothing.
    StdoutCapture out;
    host h;
    h.edges[0] = 1;
    h.signal();
    std::thread t(&host::reportLoop, &h);
    t.join();
    EXPECT_TRUE(out.lines().empty());
    EXPECT_EQ(h.edges[0].load(), 1);
}

// Event lines from several threads never mix: each is one whole write.
TEST(WriteLine, ConcurrentLinesStayWhole) {
    StdoutCapture out;
    host h;
    std::vector<std::string> written;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i)
            written.push_back("EV\tT" + std::to_string(t) + "\t" + std::to_string(i) + "\t" +
                              std::string(static_cast<size_t>(1 + (i * 7919 + t) % 20000),
                                          static_cast<char>('a' + t)));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) h.writeLine(written[static_cast<size_t>(t * 50 + i)]);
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
