/*
 * Starts the engine child on a freshly written driver configuration and follows the driver's
 * growing call log to time its callbacks. The engine wrapper looks up the device's index once,
 * then passes requests through. The log follower runs its own thread, which stamps each matching
 * line with the moment its read returned and files that time under the line's buffer number.
 * Queries look those times up under the same mutex, or derive a due time from all of them.
 * Stopping joins the thread, after which the recorded times no longer change.
 */
#include "latency_rig.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

#include "registered_devices.hpp"
#include "support/rounding.hpp"

namespace vhlat {

namespace {

// A file read from where the last read stopped.
class Reader {
  public:
    explicit Reader(const std::string& path) {
#ifdef _WIN32
        // The driver still has the log open for writing, so the open must share write access or
        // Windows would refuse it.
        h_ = CreateFileA(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ok_ = h_ != INVALID_HANDLE_VALUE;
#else
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = fd_ >= 0;
#endif
    }
    ~Reader() {
#ifdef _WIN32
        if (ok_) CloseHandle(h_);
#else
        if (ok_) ::close(fd_);
#endif
    }
    bool ok() const {
        return ok_;
    }
    // Returns the bytes read, 0 at the current end of the file, or -1 on failure. The end is not
    // final: a later call picks up what was appended since.
    long read(char* buf, size_t n) {
#ifdef _WIN32
        DWORD got = 0;
        if (!ReadFile(h_, buf, static_cast<DWORD>(n), &got, nullptr)) return -1;
        return static_cast<long>(got);
#else
        return static_cast<long>(::read(fd_, buf, n));
#endif
    }

  private:
    bool ok_ = false;
#ifdef _WIN32
    HANDLE h_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// Gives -1 when the line has no buffer field, and 0 when no number follows it; run() drops both. "
// >bufferSwitch buffer=12" gives 12.
int64_t bufferArg(const std::string& line) {
    const size_t at = line.find(" buffer=");
    if (at == std::string::npos) return -1;
    return std::atoll(line.c_str() + at + 8);
}

} // namespace

EngineOnDriver::EngineOnDriver(const std::string& settings, const std::string& logPath) {
    const vhtest::RegisteredDevice& d = vhtest::registeredDevices().front();
    const std::string config = dataDir() + "/latency.conf";
    // LogTail reads from the start of whatever file it finds, so an earlier run's lines would be
    // taken for this run's callbacks.
    std::remove(hostPath(logPath).c_str());
    {
        // The inner scope closes the stream, so the whole configuration is on disk before the
        // child starts.
        std::ofstream out(hostPath(config), std::ios::trunc);
        out << "[device]\nname = " << d.name << "\nclsid = " << d.clsid
            << "\ninputs = 2\noutputs = 2\nsample_rate = 48000\nbuffer_min = 32\n"
               "buffer_max = 2048\nbuffer_preferred = 64\nbuffer_granularity = -1\n"
               "pacing = realtime\nlog = "
            << logPath << "\n"
            << settings << "\n";
    }
    engine = std::make_unique<vhtest::EngineProcess>(
        std::vector<std::string>{"SIMDRIVER_CONFIG=" + config});
    if (!engine->readLine()) throw std::runtime_error("no READY line");
    const std::string list = request("LIST");
    std::string encoded;
    // Names are compared in encoded form, with each space as %20, because that is how the LIST
    // reply is matched here.
    for (char c : d.name) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    for (const std::string& record : vhtest::split(vhtest::split(list, '\t').back(), '|')) {
        const auto f = vhtest::split(record, ',');
        if (f.size() > 1 && f[1] == encoded) device = f[0];
    }
    if (device.empty()) throw std::runtime_error(d.name + " is not listed: " + list);
}

std::string EngineOnDriver::request(const std::string& command,
                                    const std::vector<std::string>& args) {
    return engine->request("r", command, args);
}

LogTail::LogTail(const std::string& path, std::function<bool(int64_t)> busy)
    : path_(path), busy_(std::move(busy)) {
    callbacks_.reserve(1 << 20);
    outputs_.reserve(1 << 20);
    // Started last, once the members that run() uses are set up. The busy callback is then called
    // on this thread.
    thread_ = std::thread([this] { run(); });
}

LogTail::~LogTail() {
    stop();
}

void LogTail::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void LogTail::run() {
#ifndef _WIN32
    // A real-time thread is never kept waiting behind the machine's other
    // work, so each line is seen soon after it is written, even polling
    // with short sleeps. Without the privilege it polls without pause.
    sched_param param{};
    param.sched_priority = 10;
    realTime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
#endif
    std::unique_ptr<Reader> reader;
    // Holds the unfinished end of the last chunk: after "a\nb\nc", lines a and b are handled and
    // "c" waits for its newline.
    std::string partial;
    char buf[1 << 16];
    while (!stop_) {
        if (!reader) {
            auto r = std::make_unique<Reader>(hostPath(path_));
            if (r->ok()) {
                reader = std::move(r);
            } else {
                // The log may not exist yet, so opening is retried until it does or stop() is
                // called.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        const auto before = Clock::now();
        const long n = reader->read(buf, sizeof buf);
        // One stamp serves every line of the chunk, so times are no finer than the gap between
        // polls.
        const auto now = Clock::now();
        if (n > 0) {
            partial.append(buf, static_cast<size_t>(n));
            size_t from = 0;
            for (size_t lf; (lf = partial.find('\n', from)) != std::string::npos; from = lf + 1) {
                const std::string line = partial.substr(from, lf - from);
                const bool callback = line.find(" >bufferSwitch") != std::string::npos;
                const bool output = line.find(" outputReady ") != std::string::npos;
                if (!callback && !output) continue;
                const int64_t b = bufferArg(line);
                if (b < 1) continue;
                std::lock_guard<std::mutex> lock(mu_);
                auto& times = callback ? callbacks_ : outputs_;
                // Skipped numbers get default time points, which mean "not seen": with 5 entries,
                // buffer 7 grows the list to 8 and leaves 5 and 6 empty.
                if (static_cast<int64_t>(times.size()) <= b)
                    times.resize(static_cast<size_t>(b) + 1);
                times[static_cast<size_t>(b)] = now;
                if (callback) last_ = b;
            }
            partial.erase(0, from);
        }
        if (busy_(last_.load())) {
            // Only polls that brought no data count, so the figure is the bare cost of a read; the
            // cap bounds the memory.
            if (n <= 0 && polls_.size() < 100000)
                polls_.push_back(std::chrono::duration<double, std::micro>(now - before).count());
            // A yield under SCHED_FIFO gives way only to threads of equal priority, so a real
            // sleep is needed to let ordinary threads use this core.
            if (realTime_)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            else
                std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

Clock::time_point LogTail::callbackAt(int64_t buffer) {
    std::lock_guard<std::mutex> lock(mu_);
    return buffer >= 0 && buffer < static_cast<int64_t>(callbacks_.size())
               ? callbacks_[static_cast<size_t>(buffer)]
               : Clock::time_point{};
}

Clock::time_point LogTail::outputReadyAt(int64_t buffer) {
    std::lock_guard<std::mutex> lock(mu_);
    return buffer >= 0 && buffer < static_cast<int64_t>(outputs_.size())
               ? outputs_[static_cast<size_t>(buffer)]
               : Clock::time_point{};
}

// A late sighting can only push the estimated start later, so the smallest one is closest. With a
// 1 ms period, buffer 1 seen at 11.3 ms and buffer 2 at 12.1 ms give starts of 10.3 and 10.1;
// buffer 3 is then due at 13.1 ms. More callbacks can move the result earlier.
Clock::time_point LogTail::scheduledAt(int64_t buffer, double periodNanos) {
    auto grid = [&](int64_t b) {
        // Multiplying before rounding keeps a fractional period from drifting over many buffers.
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(vh::roundToInt64(static_cast<double>(b) * periodNanos)));
    };
    std::lock_guard<std::mutex> lock(mu_);
    Clock::duration best = Clock::duration::max();
    for (size_t b = 1; b < callbacks_.size(); ++b) {
        if (callbacks_[b] == Clock::time_point{}) continue;
        const Clock::duration start =
            callbacks_[b].time_since_epoch() - grid(static_cast<int64_t>(b));
        if (start < best) best = start;
    }
    if (best == Clock::duration::max()) return Clock::time_point{};
    return Clock::time_point(best + grid(buffer));
}

double LogTail::pollMicros() {
    std::lock_guard<std::mutex> lock(mu_);
    if (polls_.empty()) return 0;
    std::vector<double> p = polls_;
    std::sort(p.begin(), p.end());
    // With an even count this is the upper of the two middle values.
    return p[p.size() / 2];
}

std::string summary(std::vector<double> us) {
    if (us.empty()) return "no samples";
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        // Picks a real sample without interpolating: of 10 values, p50 is index 4 (4.5 floored)
        // and p99 is index 8 (8.91 floored).
        return us[static_cast<size_t>(
            vh::roundToInt64(std::floor(q * static_cast<double>(us.size() - 1))))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "p50 %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us (n=%zu)",
                  at(0.5), at(0.9), at(0.99), us.back(), us.size());
    return text;
}

} // namespace vhlat
