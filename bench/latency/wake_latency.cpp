// Where the time from an onset to its event line goes, without a driver or a
// second process: how long each way of waking a waiting thread takes, and
// the report thread's own path from a signalled edge to the EDGES line read
// back from a pipe on its standard output.
//
// Usage: wake_latency [rounds]   (default 2000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_views.hpp"
#include "engine/host.hpp"
#include "latency_rig.hpp"
#include "platform/platform.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using vhlat::Clock;

// One way for a thread to sleep until another wakes it.
struct Waker {
    const char* name;
    std::function<void()> wait; // returns once woken (spurious returns re-wait)
    std::function<void()> wake;
};

// The waiter blocks; the sender, after a pause that lets it settle, notes the
// time and wakes it; the waiter notes the time it runs again.
std::vector<double> measure(Waker& w, int rounds) {
    std::atomic<int64_t> sentAt{0};
    std::atomic<bool> done{false};
    std::vector<double> us;
    us.reserve(static_cast<size_t>(rounds));
    std::atomic<int> seen{0};
    std::thread waiter([&] {
        while (!done) {
            w.wait();
            const int64_t now = Clock::now().time_since_epoch().count();
            const int64_t sent = sentAt.exchange(0);
            if (sent != 0) {
                us.push_back(static_cast<double>(now - sent) / 1000.0);
                seen.fetch_add(1);
            }
        }
    });
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pause(300, 1500);
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
        sentAt = Clock::now().time_since_epoch().count();
        w.wake();
        while (seen.load() <= i) std::this_thread::yield();
    }
    done = true;
    w.wake();
    waiter.join();
    return us;
}

// The report thread's path: a "callback" stores an edge and signals; the
// report thread writes the EDGES line to standard output, here a pipe that
// a reader thread drains and timestamps.
std::vector<double> reportPath(int rounds) {
    vh::host h;
#ifdef _WIN32
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16)) return {};
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    auto readSome = [&](char* buf, size_t n) -> long {
        DWORD got = 0;
        if (!ReadFile(readEnd, buf, static_cast<DWORD>(n), &got, nullptr)) return -1;
        return static_cast<long>(got);
    };
#else
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const int saved = ::dup(1);
    ::dup2(fds[1], 1);
    auto readSome = [&](char* buf, size_t n) -> long {
        return static_cast<long>(::read(fds[0], buf, n));
    };
#endif
    std::atomic<int64_t> sentAt{0};
    std::atomic<int> seen{0};
    std::vector<double> us;
    std::thread reader([&] {
        char buf[4096];
        std::string partial;
        for (;;) {
            const long n = readSome(buf, sizeof buf);
            if (n <= 0) return;
            const int64_t now = Clock::now().time_since_epoch().count();
            partial.append(buf, static_cast<size_t>(n));
            size_t lf;
            while ((lf = partial.find('\n')) != std::string::npos) {
                const bool edges = partial.compare(0, 9, "EV\tEDGES\t") == 0;
                partial.erase(0, lf + 1);
                if (!edges) continue;
                us.push_back(static_cast<double>(now - sentAt.load()) / 1000.0);
                seen.fetch_add(1);
            }
        }
    });
    h.cycle.open();
    h.reporter.launch();
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> pause(300, 1500);
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
        sentAt = Clock::now().time_since_epoch().count();
        vh::TriggerBankTestView::setLevel(h.triggers, 0, 90);
        vh::TriggerBankTestView::pushEdge(h.triggers, 0, vh::Edge{1, 90});
        h.reporter.wake.send();
        while (seen.load() <= i) std::this_thread::yield();
    }
    h.cycle.close();
    h.reporter.finish();
#ifdef _WIN32
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(writeEnd);
    reader.join();
    CloseHandle(readEnd);
#else
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
#endif
    return us;
}

#ifdef _WIN32
// One event-sized line through a pipe whose reader keeps up: the write
// alone, and the write followed by the flush the protocol asks for.
void pipeWrites(int rounds) {
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16)) return;
    std::thread reader([&] {
        char buf[4096];
        DWORD got;
        while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
        }
    });
    const std::string line = "EV\tEDGES\t1797313837668\t1:1:90\n";
    for (int flush = 0; flush < 2; ++flush) {
        std::vector<double> us;
        for (int i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const auto t0 = Clock::now();
            DWORD written = 0;
            WriteFile(writeEnd, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
            if (flush) FlushFileBuffers(writeEnd);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::printf("pipe %-36s %s\n", flush ? "WriteFile + FlushFileBuffers" : "WriteFile",
                    vhlat::summary(us).c_str());
    }
    CloseHandle(writeEnd);
    reader.join();
    CloseHandle(readEnd);
}
#endif

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    std::vector<Waker> wakers;

    // The engine's own wake channel (futex natively, WaitOnAddress on
    // Windows), waited on with a far deadline as the report thread does.
    vh::platform::WakeChannel channel;
    wakers.push_back({"engine wake channel",
                      [&] { channel.waitUntil(vh::platform::monotonicNanos() + 8000000); },
                      [&] { channel.send(); }});

    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    wakers.push_back({"std::condition_variable",
                      [&] {
                          std::unique_lock<std::mutex> lock(m);
                          cv.wait_for(lock, std::chrono::milliseconds(8), [&] { return flag; });
                          flag = false;
                      },
                      [&] {
                          {
                              std::lock_guard<std::mutex> lock(m);
                              flag = true;
                          }
                          cv.notify_one();
                      }});
#ifdef _WIN32
    SRWLOCK srw = SRWLOCK_INIT;
    CONDITION_VARIABLE srwCv = CONDITION_VARIABLE_INIT;
    bool srwFlag = false;
    wakers.push_back({"SRW lock + condition variable",
                      [&] {
                          AcquireSRWLockExclusive(&srw);
                          if (!srwFlag) SleepConditionVariableSRW(&srwCv, &srw, 8, 0);
                          srwFlag = false;
                          ReleaseSRWLockExclusive(&srw);
                      },
                      [&] {
                          AcquireSRWLockExclusive(&srw);
                          srwFlag = true;
                          ReleaseSRWLockExclusive(&srw);
                          WakeConditionVariable(&srwCv);
                      }});
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    wakers.push_back(
        {"auto-reset event", [&] { WaitForSingleObject(event, 8); }, [&] { SetEvent(event); }});
#endif

    for (Waker& w : wakers)
        std::printf("wake-up, %-30s %s\n", w.name, vhlat::summary(measure(w, rounds)).c_str());
#ifdef _WIN32
    pipeWrites(rounds);
#endif
    std::fflush(stdout); // before standard output becomes the pipe
    const std::vector<double> path = reportPath(rounds);
    std::printf("signalled edge to EDGES line read from the report thread's pipe: %s\n",
                vhlat::summary(path).c_str());
    return 0;
}
