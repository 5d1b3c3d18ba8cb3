// thread_exit_repro: WineASIO's JACK client opened and closed again and
// again in a Windows program of its own, with an ordinary thread of the
// program begun and ended after each close. Under Wine 8 the process then
// dies in ntdll at one of those thread exits; without the driver, or without
// the thread exits, it does not. See README.md beside this file.
//
//   thread_exit_repro.exe CLSID ROUNDS [--on-reset] [--callback-fls] [--no-driver]
//                         [--no-thread] [--no-fls]
//
// Each round closes the driver and opens it again: at once, or with
// --on-reset when the driver asks for a reset (JACK's period changed: the
// caller changes it), as a host restarts a driver.
// One line per round on standard output, so that the caller sees how far a
// run that died got:
//   open                       (--on-reset) the driver runs; change the period
//   round R callbacks=N        the driver ran N buffer switches and was closed
//   thread R ended             the program's thread for round R has ended
//   done                       every round finished; exit status 0
// A driver call that fails ends the program with status 2 and a line on
// standard error.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "asio/driver_object.hpp"
#include "discovery/registry_scan.hpp"
#include "platform/platform.hpp"

namespace {

std::atomic<int> switches{0};
std::atomic<bool> resetAsked{false};
DWORD flsSlot = FLS_OUT_OF_INDEXES;
bool callbackFls = false;

// What a host does in the driver's callback thread, minimal: counts the
// buffer; with --callback-fls it also keeps fiber-local data on that thread,
// as a C runtime does on a thread's first use of it.
void bufferDone() {
    switches.fetch_add(1, std::memory_order_relaxed);
    if (callbackFls && flsSlot != FLS_OUT_OF_INDEXES && FlsGetValue(flsSlot) == nullptr)
        FlsSetValue(flsSlot, &flsSlot);
}
void onBufferSwitch(int32_t, int32_t) {
    bufferDone();
}
void* onBufferSwitchTimeInfo(void* timeInfo, int32_t, int32_t) {
    bufferDone();
    return timeInfo;
}
void onSampleRateDidChange(double) {}
int32_t onAsioMessage(int32_t selector, int32_t value, void*, double*) {
    switch (selector) {
    case vh::kAsioSelectorSupported:
        return value == vh::kAsioEngineVersion || value == vh::kAsioSupportsTimeInfo ||
                       value == vh::kAsioResetRequest || value == vh::kAsioBufferSizeChange
                   ? 1
                   : 0;
    case vh::kAsioEngineVersion:
        return 2;
    case vh::kAsioSupportsTimeInfo:
        return 1;
    case vh::kAsioResetRequest:
    case vh::kAsioBufferSizeChange:
        resetAsked.store(true);
        return 1;
    default:
        return 0;
    }
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "thread_exit_repro: %s\n", what.c_str());
    std::exit(2);
}

// A driver object's life as a host makes it: create, init, two inputs and
// two outputs at the preferred size, start, a few buffer switches; then
// stop, dispose of the buffers, release.
vh::DriverObject openDriver(const vh::guid& clsid) {
    vh::Result<vh::DriverObject> created = vh::DriverObject::create(clsid);
    if (!created.ok()) fail("create: " + created.error());
    vh::DriverObject driver = std::move(created.value());
    if (!driver.init(vh::platform::consoleWindow())) fail("init refused (is JACK running?)");
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    if (driver.getBufferSize(&minimum, &maximum, &preferred, &granularity) != vh::ASE_OK)
        fail("getBufferSize failed");
    // The driver keeps both records for as long as its buffers live, and
    // writes the buffers' addresses again when JACK's period changes.
    static vh::asioBufferInfo infos[4];
    for (int i = 0; i < 4; ++i) {
        infos[i] = vh::asioBufferInfo{};
        infos[i].IsInput = i < 2 ? 1 : 0;
        infos[i].ChannelNum = i % 2;
    }
    static vh::asioCallbacks callbacks;
    callbacks.BufferSwitch = onBufferSwitch;
    callbacks.SampleRateDidChange = onSampleRateDidChange;
    callbacks.AsioMessage = onAsioMessage;
    callbacks.BufferSwitchTimeInfo = onBufferSwitchTimeInfo;
    if (driver.createBuffers(infos, 4, preferred, &callbacks) != vh::ASE_OK)
        fail("createBuffers failed");
    switches.store(0);
    resetAsked.store(false);
    if (driver.start() != vh::ASE_OK) fail("start failed");
    // Until the JACK client has run a few cycles, 10 s at most.
    const ULONGLONG deadline = GetTickCount64() + 10'000;
    while (switches.load() < 8 && GetTickCount64() < deadline) Sleep(1);
    return driver;
}

int closeDriver(vh::DriverObject& driver) {
    driver.stop();
    driver.disposeBuffers();
    driver.reset(); // Release: WineASIO closes its JACK client here
    return switches.load();
}

DWORD WINAPI ordinaryThread(void*) {
    // Fiber-local data of its own, as a C runtime keeps per thread: the
    // thread's exit then runs ntdll's fiber-local clean-up for it.
    if (flsSlot != FLS_OUT_OF_INDEXES) FlsSetValue(flsSlot, &flsSlot);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: thread_exit_repro CLSID ROUNDS [--no-driver] [--no-thread] "
                             "[--no-fls]\n");
        return 2;
    }
    const vh::Result<vh::guid> clsid = vh::parseGUID(argv[1]);
    if (!clsid.ok()) fail(clsid.error());
    const int rounds = std::atoi(argv[2]);
    bool driverRounds = true, threads = true, fls = true, onReset = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--on-reset") == 0)
            onReset = true;

        else if (std::strcmp(argv[i], "--no-driver") == 0)
            driverRounds = false;
        else if (std::strcmp(argv[i], "--no-thread") == 0)
            threads = false;
        else if (std::strcmp(argv[i], "--no-fls") == 0)
            fls = false;
        else if (std::strcmp(argv[i], "--callback-fls") == 0)
            callbackFls = true;
        else
            fail(std::string("unknown argument ") + argv[i]);
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (vh::platform::comInitialize() < 0) fail("CoInitializeEx failed");
    if (fls) {
        // The main thread keeps fiber-local data too, as with any C runtime
        // that uses it.
        flsSlot = FlsAlloc(nullptr);
        FlsSetValue(flsSlot, &flsSlot);
    }

    vh::DriverObject driver;
    if (driverRounds && onReset) {
        driver = openDriver(clsid.value());
        std::printf("open\n");
    }
    for (int r = 1; r <= rounds; ++r) {
        if (driverRounds && onReset) {
            // The reset asked for, within 30 s; then closed and opened again.
            const ULONGLONG deadline = GetTickCount64() + 30'000;
            while (!resetAsked.load() && GetTickCount64() < deadline) Sleep(1);
            if (!resetAsked.load()) fail("no reset request within 30 s");
            const int n = closeDriver(driver);
            driver = openDriver(clsid.value());
            std::printf("round %d callbacks=%d\n", r, n);
        } else if (driverRounds) {
            driver = openDriver(clsid.value());
            std::printf("round %d callbacks=%d\n", r, closeDriver(driver));
        }
        if (threads) {
            HANDLE t = CreateThread(nullptr, 0, ordinaryThread, nullptr, 0, nullptr);
            if (t == nullptr) fail("CreateThread failed");
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
            std::printf("thread %d ended\n", r);
        }
    }
    if (driver) closeDriver(driver);
    vh::platform::comUninitialize();
    std::printf("done\n");
    return 0;
}
