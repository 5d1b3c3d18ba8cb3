// PING round trip of engine.exe under Wine against a bare echo program in the
// same prefix, from this native parent, in one run: requests alternate
// between the two processes, so both see the same machine load. Prints both
// medians and their ratio.
//
// Usage: ping_vs_echo ENGINE_EXE ECHO_EXE [requests]   (default 20000)
// Run it through bench/roundtrip/wine-ping, which sets up the Wine prefix.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output
    std::string pending;

    bool spawn(const char* exe) {
        // Close-on-exec: a later child must not hold this one's input open,
        // or this one never sees its input end.
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execlp("wine", "wine", exe, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        return true;
    }

    bool readLine(std::string& line) {
        for (;;) {
            const size_t lf = pending.find('\n');
            if (lf != std::string::npos) {
                line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                return true;
            }
            char buf[4096];
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    }

    // One request line out, the first line that starts with `answer` back;
    // the round trip in microseconds, or a negative value on failure.
    double roundTrip(const std::string& request, const std::string& answer) {
        const auto t0 = std::chrono::steady_clock::now();
        if (::write(in, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return -1;
        std::string line;
        do {
            if (!readLine(line)) return -1;
        } while (line.compare(0, answer.size(), answer) != 0);
        const auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    }

    void finish() {
        if (in >= 0) ::close(in);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        if (out >= 0) ::close(out);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ping_vs_echo ENGINE_EXE ECHO_EXE [requests]\n");
        return 2;
    }
    const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20000;
    ::signal(SIGPIPE, SIG_IGN);
    Child engine, echo;
    if (!engine.spawn(argv[1]) || !echo.spawn(argv[2])) return 1;
    std::string ready;
    if (!engine.readLine(ready) || ready.rfind("READY\t", 0) != 0) {
        std::fprintf(stderr, "no READY line from the engine\n");
        return 1;
    }
    const std::string ping = "REQ\tp\tPING\n";
    const std::string line = "REQ\tp\tPING\n"; // the same bytes for the echo
    for (int i = 0; i < 500; ++i) {            // warm-up
        if (engine.roundTrip(ping, "RES\tp\tOK\tPING") < 0 || echo.roundTrip(line, "REQ\tp") < 0) {
            std::fprintf(stderr, "warm-up failed\n");
            return 1;
        }
    }
    std::vector<double> engineUs, echoUs;
    engineUs.reserve(static_cast<size_t>(count));
    echoUs.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double a = engine.roundTrip(ping, "RES\tp\tOK\tPING");
        const double b = echo.roundTrip(line, "REQ\tp");
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "round trip %d failed\n", i);
            return 1;
        }
        engineUs.push_back(a);
        echoUs.push_back(b);
    }
    engine.finish();
    echo.finish();
    const double me = median(engineUs), mb = median(echoUs);
    std::printf("requests %d each, alternating\n", count);
    std::printf("engine PING: median %.1f us, p99 %.1f us\n", me, quantile(engineUs, 0.99));
    std::printf("bare echo:   median %.1f us, p99 %.1f us\n", mb, quantile(echoUs, 0.99));
    std::printf("ratio of medians: %.2f\n", me / mb);
    return 0;
}
