// The COM face of the driver: the function tables of the driver object and
// of the class factory, object counting, and the native entry points that
// stand in for CoCreateInstance and reg.exe in the native build.
//
// Every slot takes machine words (double where a host passes a double) and
// returns a word whose low 32 bits are the result: on x64 that is
// call-compatible with hosts using the typed interface. No exception leaves a
// slot.
#include "com_server.hpp"

#include <atomic>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "call_log.hpp"
#include "config.hpp"
#include "device.hpp"
#include "host_os.hpp"
#include "registry.hpp"
#include "simdriver_api.hpp"

namespace simdriver {

namespace {

// Raised by objectCreated and lowered by objectDestroyed, which newFactory and factoryRelease call
// for factories. canUnloadNow says yes only when this and serverLocks are both zero.
std::atomic<int64_t> liveCount{0};
std::atomic<int64_t> serverLocks{0};

using W = uintptr_t;

// A 32-bit argument in a 64-bit register may come with anything in the upper half, so that half is
// dropped before the sign is read: 0x1FFFFFFFF gives -1.
int32_t low32(W a) {
    return static_cast<int32_t>(static_cast<uint32_t>(a));
}
template <typename T> T* as(W a) {
    return reinterpret_cast<T*>(a);
}
// Sign extension leaves the low 32 bits as they were: E_NOINTERFACE, 0x80004002, becomes
// 0xFFFFFFFF80004002 on x64, and a host reading 32 bits sees the same code.
intptr_t word(int32_t v) {
    return static_cast<intptr_t>(v);
}

// A fault inside the device (out of memory, mostly) answers as the host's
// call failing, never as an exception crossing into the host.
template <typename F> intptr_t guarded(F f, int32_t onFault) {
    try {
        return f();
    } catch (...) {
        // Each slot picks its own onFault, since the results differ in kind: an HRESULT for
        // queryInterface, a reference count for addRef and release, a truth value for init (0
        // means refused), an ASIO status for calls such as start.
        return word(onFault);
    }
}

Device* dev(void* self) {
    return Device::of(self);
}
constexpr int32_t kFault = vh::ASE_HWMalfunction;

intptr_t slotQueryInterface(void* self, W iid, W out) {
    return guarded(
        [&] { return word(dev(self)->queryInterface(as<const vh::guid>(iid), as<void*>(out))); },
        kE_OUTOFMEMORY);
}
intptr_t slotAddRef(void* self) {
    return guarded([&] { return static_cast<intptr_t>(dev(self)->addRef()); }, 1);
}
intptr_t slotRelease(void* self) {
    return guarded([&] { return static_cast<intptr_t>(dev(self)->release()); }, 0);
}
intptr_t slotInit(void* self, W sysHandle) {
    return guarded([&] { return word(dev(self)->init(sysHandle)); }, 0);
}
// Nothing is passed back from getDriverName, but guarded returns what the lambda returns, so the
// lambda supplies a zero. slotGetErrorMessage does the same.
intptr_t slotGetDriverName(void* self, W name) {
    return guarded(
        [&] {
            dev(self)->getDriverName(as<char>(name));
            return intptr_t{0};
        },
        0);
}
intptr_t slotGetDriverVersion(void* self) {
    return guarded([&] { return word(dev(self)->getDriverVersion()); }, 0);
}
intptr_t slotGetErrorMessage(void* self, W text) {
    return guarded(
        [&] {
            dev(self)->getErrorMessage(as<char>(text));
            return intptr_t{0};
        },
        0);
}
intptr_t slotStart(void* self) {
    return guarded([&] { return word(dev(self)->start()); }, kFault);
}
intptr_t slotStop(void* self) {
    return guarded([&] { return word(dev(self)->stop()); }, kFault);
}
intptr_t slotGetChannels(void* self, W inputs, W outputs) {
    return guarded(
        [&] { return word(dev(self)->getChannels(as<int32_t>(inputs), as<int32_t>(outputs))); },
        kFault);
}
intptr_t slotGetLatencies(void* self, W input, W output) {
    return guarded(
        [&] { return word(dev(self)->getLatencies(as<int32_t>(input), as<int32_t>(output))); },
        kFault);
}
intptr_t slotGetBufferSize(void* self, W minimum, W maximum, W preferred, W granularity) {
    return guarded(
        [&] {
            return word(dev(self)->getBufferSize(as<int32_t>(minimum), as<int32_t>(maximum),
                                                 as<int32_t>(preferred), as<int32_t>(granularity)));
        },
        kFault);
}
// The rate must be declared double: on x64, floating-point arguments travel in other registers
// than integers, and a W here would read the wrong one.
intptr_t slotCanSampleRate(void* self, double rate) {
    return guarded([&] { return word(dev(self)->canSampleRate(rate)); }, kFault);
}
intptr_t slotGetSampleRate(void* self, W rate) {
    return guarded([&] { return word(dev(self)->getSampleRate(as<double>(rate))); }, kFault);
}
intptr_t slotSetSampleRate(void* self, double rate) {
    return guarded([&] { return word(dev(self)->setSampleRate(rate)); }, kFault);
}
intptr_t slotGetClockSources(void* self, W clocks, W count) {
    return guarded(
        [&] {
            return word(
                dev(self)->getClockSources(as<ClockSourceInfo>(clocks), as<int32_t>(count)));
        },
        kFault);
}
intptr_t slotSetClockSource(void* self, W index) {
    return guarded([&] { return word(dev(self)->setClockSource(low32(index))); }, kFault);
}
intptr_t slotGetSamplePosition(void* self, W position, W timeStamp) {
    return guarded(
        [&] {
            return word(
                dev(self)->getSamplePosition(as<uint32_t>(position), as<uint32_t>(timeStamp)));
        },
        kFault);
}
intptr_t slotGetChannelInfo(void* self, W info) {
    return guarded([&] { return word(dev(self)->getChannelInfo(as<vh::asioChannelInfo>(info))); },
                   kFault);
}
intptr_t slotCreateBuffers(void* self, W infos, W count, W frames, W callbacks) {
    return guarded(
        [&] {
            return word(dev(self)->createBuffers(as<vh::asioBufferInfo>(infos), low32(count),
                                                 low32(frames), as<vh::asioCallbacks>(callbacks)));
        },
        vh::ASE_NoMemory);
}
intptr_t slotDisposeBuffers(void* self) {
    return guarded([&] { return word(dev(self)->disposeBuffers()); }, kFault);
}
intptr_t slotControlPanel(void* self) {
    return guarded([&] { return word(dev(self)->controlPanel()); }, kFault);
}
intptr_t slotFuture(void* self, W selector, W option) {
    return guarded([&] { return word(dev(self)->future(low32(selector), as<void>(option))); },
                   kFault);
}
intptr_t slotOutputReady(void* self) {
    return guarded([&] { return word(dev(self)->outputReady()); }, kFault);
}

template <typename F> uintptr_t entry(F* f) {
    return reinterpret_cast<uintptr_t>(f);
}

// Hosts call by position, so the order is the binary interface: the three IUnknown methods first,
// then the ASIO methods. slotStart is entry 7, which an x64 host reaches at byte offset 56. Moving
// or inserting an entry would send calls to the wrong function with the wrong arguments.
const uintptr_t kDeviceSlots[24] = {
    entry(slotQueryInterface),
    entry(slotAddRef),
    entry(slotRelease),
    entry(slotInit),
    entry(slotGetDriverName),
    entry(slotGetDriverVersion),
    entry(slotGetErrorMessage),
    entry(slotStart),
    entry(slotStop),
    entry(slotGetChannels),
    entry(slotGetLatencies),
    entry(slotGetBufferSize),
    entry(slotCanSampleRate),
    entry(slotGetSampleRate),
    entry(slotSetSampleRate),
    entry(slotGetClockSources),
    entry(slotSetClockSource),
    entry(slotGetSamplePosition),
    entry(slotGetChannelInfo),
    entry(slotCreateBuffers),
    entry(slotDisposeBuffers),
    entry(slotControlPanel),
    entry(slotFuture),
    entry(slotOutputReady),
};

// --- class factory ----------------------------------------------------------------

struct Factory {
    // Has to stay the first member: a COM caller reads the table's address from the first word of
    // the object.
    const uintptr_t* table;
    std::atomic<uint32_t> refs{1};
    // A copy, because the Config it was found in is a local of getClassObject or createInstance
    // and is gone when they return.
    DeviceConfig config;
};

Factory* factoryOf(void* self) {
    return static_cast<Factory*>(self);
}

intptr_t factoryQueryInterface(void* self, W iid, W out) {
    // The result is cleared before the interface id is looked at, so that each later refusal
    // leaves the caller with null. A successful query adds a reference that the caller must
    // release.
    void** result = as<void*>(out);
    if (result == nullptr) return word(kE_POINTER);
    *result = nullptr;
    const vh::guid* id = as<const vh::guid>(iid);
    if (id == nullptr) return word(kE_INVALIDARG);
    if (*id != kIID_IUnknown && *id != kIID_IClassFactory) return word(kE_NOINTERFACE);
    factoryOf(self)->refs.fetch_add(1);
    *result = self;
    return word(kS_OK);
}
intptr_t factoryAddRef(void* self) {
    return static_cast<intptr_t>(factoryOf(self)->refs.fetch_add(1) + 1);
}
intptr_t factoryRelease(void* self) {
    Factory* f = factoryOf(self);
    // The new count is kept in n because f may be deleted before the return. Only the call that
    // takes the count from 1 to 0 deletes the factory.
    uint32_t n = f->refs.fetch_sub(1) - 1;
    if (n == 0) {
        delete f;
        // Lowered after the delete, so that canUnloadNow does not count the factory as gone while
        // its destructor still runs.
        objectDestroyed();
    }
    return static_cast<intptr_t>(n);
}
intptr_t factoryCreateInstance(void* self, W outer, W iid, W out) {
    void** result = as<void*>(out);
    if (result == nullptr) return word(kE_POINTER);
    *result = nullptr;
    if (outer != 0) return word(kCLASS_E_NOAGGREGATION);
    const DeviceConfig& config = factoryOf(self)->config;
    try {
        // A configured failure answers with its own code and makes no Device. With a log path set,
        // a device named A that fails with 0x80004005 writes #0 create device="A" -> 0x80004005,
        // under number 0 because there is no object.
        if (config.createFailure) {
            // A device that refuses to be created leaves a trace all the same.
            if (std::shared_ptr<CallLog> log = CallLog::open(config.logPath))
                log->write(LogLine(0, "create")
                               .text("device", config.name)
                               .resultHex(static_cast<uint32_t>(*config.createFailure))
                               .str());
            return word(*config.createFailure);
        }
        Device* device = new Device(config);
        device->logCreation();
        int32_t hr = device->queryInterface(as<const vh::guid>(iid), result);
        // A refused interface leaves the host no pointer to release, so the device is deleted
        // here.
        if (hr < 0) delete device;
        return word(hr);
    } catch (const std::bad_alloc&) {
        return word(kE_OUTOFMEMORY);
    } catch (...) {
        return word(kE_FAIL);
    }
}
intptr_t factoryLockServer(void*, W lock) {
    if (low32(lock) != 0)
        serverLocks.fetch_add(1);
    else if (serverLocks.load() > 0)
        serverLocks.fetch_sub(1);
    return word(kS_OK);
}

// Fixed order as in kDeviceSlots: IUnknown's three methods, then CreateInstance and LockServer of
// IClassFactory. createInstance relies on entries 2 and 3 by number.
const uintptr_t kFactorySlots[5] = {entry(factoryQueryInterface), entry(factoryAddRef),
                                    entry(factoryRelease), entry(factoryCreateInstance),
                                    entry(factoryLockServer)};

using FactoryCreateFn = intptr_t (*)(void*, W, W, W);
using ReleaseFn = intptr_t (*)(void*);

// The devices of the configuration, if there is one: SIMDRIVER_CONFIG's, else
// (for a class) the file recorded when the class was registered. No
// configuration at all is a machine without devices; a broken or missing file
// is worth a word on stderr.
std::optional<Config> configuration(const vh::guid* clsid = nullptr) {
    std::string path = os::environment(kConfigVariable).value_or("");
    // Only getClassObject passes a clsid; createInstance and renderRegistry work from the
    // environment variable alone.
    if (path.empty() && clsid != nullptr)
        path = os::recordedConfiguration(formatGuid(*clsid)).value_or("");
    if (path.empty()) return std::nullopt;
    vh::Result<Config> config = loadConfigFile(path);
    if (config.ok()) return std::move(config.value());
    std::string message = "simdriver: " + config.error() + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    return std::nullopt;
}

Factory* newFactory(const DeviceConfig& device) {
    Factory* f = new Factory{kFactorySlots, {}, device};
    // The {} above sets refs to zero in place of its default of 1, so this store makes the one
    // reference that belongs to the caller.
    f->refs.store(1);
    objectCreated();
    return f;
}

} // namespace

const uintptr_t* deviceSlotTable() {
    return kDeviceSlots;
}

void objectCreated() {
    liveCount.fetch_add(1);
}
void objectDestroyed() {
    liveCount.fetch_sub(1);
}
int64_t liveObjects() {
    return liveCount.load();
}

int32_t getClassObject(const vh::guid& clsid, const vh::guid& iid, void** out) {
    if (out == nullptr) return kE_POINTER;
    *out = nullptr;
    try {
        std::optional<Config> config = configuration(&clsid);
        // device points into config, which must stay alive until newFactory has copied the entry.
        // The class is looked up before iid is checked, so an unknown class is reported as such
        // whichever interface is asked for.
        const DeviceConfig* device = config ? config->find(clsid) : nullptr;
        if (device == nullptr) return kCLASS_E_CLASSNOTAVAILABLE;
        if (iid != kIID_IUnknown && iid != kIID_IClassFactory) return kE_NOINTERFACE;
        *out = newFactory(*device);
        return kS_OK;
    } catch (const std::bad_alloc&) {
        return kE_OUTOFMEMORY;
    } catch (...) {
        return kE_FAIL;
    }
}

int32_t canUnloadNow() {
    return liveCount.load() == 0 && serverLocks.load() == 0 ? kS_OK : kS_FALSE;
}

// --- native entry points -----------------------------------------------------------

int32_t createInstance(const vh::guid& clsid, void** out) {
    if (out == nullptr) return kE_POINTER;
    *out = nullptr;
    try {
        // As CoCreateInstance: a class that is not registered is unknown.
        std::optional<Config> config = configuration();
        const DeviceConfig* device = config ? config->find(clsid) : nullptr;
        if (device == nullptr || !device->registered) return kREGDB_E_CLASSNOTREG;
        Factory* factory = newFactory(*device);
        // Goes through the table as a COM host would: entry 3 is factoryCreateInstance, and entry
        // 2, used below, is factoryRelease.
        auto create = reinterpret_cast<FactoryCreateFn>(factory->table[3]);
        int32_t hr = static_cast<int32_t>(
            create(factory, 0, reinterpret_cast<W>(&clsid), reinterpret_cast<W>(out)));
        // Drops the reference newFactory made, 1 to 0, which deletes the factory. It has to come
        // after create, which reads the factory's config.
        reinterpret_cast<ReleaseFn>(factory->table[2])(factory);
        // A createFailure of 0 or above comes through the factory as a success code with *out
        // still null; the caller then gets E_FAIL instead of success without an object.
        if (hr >= 0 && *out == nullptr) hr = kE_FAIL;
        return hr;
    } catch (const std::bad_alloc&) {
        return kE_OUTOFMEMORY;
    } catch (...) {
        return kE_FAIL;
    }
}

std::string renderRegistry() {
    std::optional<Config> config = configuration();
    // Calls the overload that takes a Config, not this function again; without a configuration the
    // text is empty.
    return config ? renderRegistry(*config) : std::string();
}

} // namespace simdriver
