/*
 * Gives the simulated-driver tests their surroundings and plays the ASIO host for them. A test
 * writes a configuration and selects it through an environment variable, opens a driver in a
 * Session and lets prepare() create buffers and hand them to a Recorder. From then on the driver's
 * callbacks reach that recorder through one global pointer, note what arrived and fill or read the
 * buffers, with a mutex between them and the waiting test. Afterwards the driver's log file can be
 * parsed back into entries. Recorder and Session must both stay in place until the driver has
 * stopped, since they are linked by plain pointers.
 */
#include "sim_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config.hpp"
#include "device.hpp"
#include "engine/sample_codec.hpp"
#include "host_os.hpp"
#include "platform/platform.hpp"
#include "support/rounding.hpp"

namespace simtest {

namespace {

// COM for the test thread, as the engine's command thread has it.
class SimEnvironment : public ::testing::Environment {
  public:
    // Runs once before the first test. The data folder has to exist by then, because writeFile()
    // creates files but no folders.
    void SetUp() override {
        vh::platform::comInitialize();
        std::filesystem::create_directories(simdriver::os::hostPath(dataDir()));
    }
    void TearDown() override { vh::platform::comUninitialize(); }
};
// Registered during static initialisation, before main() can start the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SimEnvironment);

// The name becomes part of a file name. Parameterised tests have slashes in theirs, which would
// read as folders: Formats/SimSampleBytes.EncodeAndDecode/0 turns into
// Formats_SimSampleBytes.EncodeAndDecode_0.
std::string testName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') c = '_';
    return name;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the placeholder
    // is not expanded again. The placeholder must not be empty, or the loop would not end.
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

Recorder* gRecorder = nullptr;

} // namespace

std::string registeredConfigPath() {
    return std::string(ENGINE_SOURCE_DIR) + "/tests/simdriver/registered_devices.conf";
}

const std::vector<TestDevice>& testDevices() {
    // Loaded on the first call and kept for the rest of the run, so the returned reference stays
    // valid. If loading throws, the static remains uninitialised and the next call tries again.
    static const std::vector<TestDevice> devices = [] {
        vh::Result<simdriver::Config> config = simdriver::loadConfigFile(registeredConfigPath());
        if (!config.ok()) throw std::runtime_error(config.error());
        std::vector<TestDevice> list;
        for (const simdriver::DeviceConfig& d : config.value().devices)
            list.push_back({d.name, d.clsid, d.clsidText});
        return list;
    }();
    return devices;
}

vh::guid unknownClsid() {
    return *simdriver::parseGuid("{5D1F3A10-6C2B-4E8F-9A01-00000000DEAD}");
}

std::string dataDir() {
    return std::string(ENGINE_TEST_DATA_DIR) + "/simdriver";
}
std::string dataPath(const std::string& name) {
    return dataDir() + "/" + name;
}

void removeFile(const std::string& path) {
    // A file that is not there is fine; the error code overload keeps remove() from throwing for
    // other failures too.
    std::error_code ignored;
    std::filesystem::remove(simdriver::os::hostPath(path), ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::string error;
    std::FILE* f = simdriver::os::openFile(path, "wb", &error);
    if (f == nullptr) throw std::runtime_error(error);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string readFile(const std::string& path) {
    std::string bytes, error;
    // An unreadable file looks the same as an empty one, so readLog() returns no entries when no
    // log was written.
    if (!simdriver::os::readFile(path, bytes, error)) return {};
    return bytes;
}

std::string deviceHeader(size_t i) {
    const TestDevice& d = testDevices().at(i);
    return "[device]\nname = " + d.name + "\nclsid = " + d.clsidText + "\n";
}

ConfigScope::ConfigScope(const std::string& text) {
    // The files are named after the test alone, so a second scope in the same test shares them: it
    // deletes the log and capture and overwrites the configuration of the first.
    base_ = dataPath(testName());
    const std::string& base = base_;
    std::string expanded = text;
    replaceAll(expanded, "${LOG}", base + ".log");
    replaceAll(expanded, "${CAPTURE}", base + ".wav");
    replaceAll(expanded, "${DIR}", dataDir());
    // Leftovers of an earlier run must go, or their calls and samples could be taken for those of
    // this test.
    removeFile(base + ".log");
    removeFile(base + ".wav");
    path_ = base + ".conf";
    writeFile(path_, expanded);
    previous_ = simdriver::os::environment(simdriver::kConfigVariable);
    simdriver::os::setEnvironment(simdriver::kConfigVariable, path_);
}

ConfigScope::~ConfigScope() {
    // Nested scopes must end in reverse order for the outer value to come back. The files are left
    // on disk.
    simdriver::os::setEnvironment(simdriver::kConfigVariable, previous_);
}

std::string LogEntry::arg(const std::string& key) const {
    const std::string probe = key + "=";
    size_t pos = 0;
    // A hit counts only at the start or after a space, so a key that is the tail of a longer one
    // is passed over. Asking for rate in "oldrate=1 rate=2" rejects the hit at 3 and takes the one
    // at 10, giving 2.
    while ((pos = rest.find(probe, pos)) != std::string::npos) {
        if (pos == 0 || rest[pos - 1] == ' ') break;
        ++pos;
    }
    if (pos == std::string::npos) return {};
    pos += probe.size();
    if (pos < rest.size() && rest[pos] == '"') {
        // Quoted values may contain spaces. Without a closing quote the value runs to the end of
        // the line.
        size_t end = rest.find('"', pos + 1);
        return rest.substr(pos + 1, end - pos - 1);
    }
    size_t end = rest.find(' ', pos);
    return rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::vector<LogEntry> readLog(const std::string& path) {
    std::vector<LogEntry> entries;
    std::string text = readFile(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Lines that do not start with '#' are skipped. After the '#' a number must follow,
        // because std::stoll throws on anything else.
        if (line.size() < 2 || line[0] != '#') continue;
        LogEntry e;
        size_t space = line.find(' ');
        e.object = std::stoll(line.substr(1, space - 1));
        size_t callEnd = line.find(' ', space + 1);
        e.call = line.substr(space + 1, callEnd == std::string::npos ? std::string::npos
                                                                     : callEnd - space - 1);
        e.rest = callEnd == std::string::npos ? std::string() : line.substr(callEnd + 1);
        // The line "#3 start x=1 -> 0" gives object 3, call start, rest "x=1 -> 0" and result 0.
        // The last arrow is used, so an arrow inside an argument does not cut the result short.
        // Without arguments the space before the arrow was already used up as the separator, hence
        // the separate test for a rest that begins with it.
        const size_t arrow = e.rest.rfind(" -> ");
        if (e.rest.rfind("-> ", 0) == 0)
            e.result = e.rest.substr(3);
        else if (arrow != std::string::npos)
            e.result = e.rest.substr(arrow + 4);
        entries.push_back(std::move(e));
    }
    return entries;
}

int countCalls(const std::vector<LogEntry>& log, int64_t object, const std::string& call) {
    int n = 0;
    for (const LogEntry& e : log)
        if (e.object == object && e.call == call) ++n;
    return n;
}

std::vector<int64_t> createdObjects(const std::vector<LogEntry>& log) {
    std::vector<int64_t> ids;
    for (const LogEntry& e : log)
        if (e.call == "created") ids.push_back(e.object);
    return ids;
}

// --- recorder ---------------------------------------------------------------------

Recorder::Recorder() {
    callbacks.BufferSwitch = &Recorder::bufferSwitch;
    callbacks.SampleRateDidChange = &Recorder::sampleRateDidChange;
    callbacks.AsioMessage = &Recorder::asioMessage;
    callbacks.BufferSwitchTimeInfo = &Recorder::bufferSwitchTimeInfo;
    gRecorder = this;
}

Recorder::~Recorder() {
    // Callbacks that come later find null and do nothing. The pointer itself is not guarded by the
    // mutex, so the driver's thread must have ended before the recorder goes away.
    gRecorder = nullptr;
}

void Recorder::attach(vh::DriverObject* driver, const std::vector<vh::asioBufferInfo>* buffers,
                      const std::vector<int32_t>* types, int32_t frames) {
    // Only the addresses of the two vectors are kept: they must outlive the callbacks and not
    // change while switches arrive. The driver may be null, the buffers may not.
    std::lock_guard<std::mutex> lock(mutex);
    // The object itself, not the wrapper: a late callback may come while the
    // wrapper is releasing it, and the object outlives its own thread.
    driver_ = driver != nullptr ? driver->get() : nullptr;
    buffers_ = buffers;
    types_ = types;
    frames_ = frames;
    // One list per buffer entry, so inputs has the same index as the buffers and the lists of
    // output entries stay empty. Samples of an earlier attach are dropped, while the switch
    // counters and outputFrame carry on.
    inputs.assign(buffers->size(), {});
}

// Counts from the recorder's construction, not from this call. The lock is released for each
// sleep, as the callbacks need it to make progress.
bool Recorder::waitFor(int64_t n, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (switches >= n) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void Recorder::bufferSwitch(int32_t index, int32_t) {
    if (gRecorder) gRecorder->onSwitch(index, false, nullptr);
}

void* Recorder::bufferSwitchTimeInfo(void* info, int32_t index, int32_t) {
    if (gRecorder) gRecorder->onSwitch(index, true, info);
    return info;
}

int32_t Recorder::asioMessage(int32_t selector, int32_t value, void*, double*) {
    if (gRecorder == nullptr) return 0;
    // Questions are answered without being recorded. Every selector counts as supported except the
    // time info, which follows answerTimeInfo, so a test can choose which of the two switch
    // callbacks the driver is told to use.
    if (selector == vh::kAsioSelectorSupported)
        return value == vh::kAsioSupportsTimeInfo ? (gRecorder->answerTimeInfo ? 1 : 0) : 1;
    if (selector == vh::kAsioSupportsTimeInfo) return gRecorder->answerTimeInfo ? 1 : 0;
    std::lock_guard<std::mutex> lock(gRecorder->mutex);
    gRecorder->messages.push_back(
        {selector, value, gRecorder->switches, std::this_thread::get_id()});
    return 1;
}

void Recorder::sampleRateDidChange(double rate) {
    if (gRecorder == nullptr) return;
    std::lock_guard<std::mutex> lock(gRecorder->mutex);
    gRecorder->rateChanges.push_back(rate);
}

void Recorder::onSwitch(int32_t index, bool timeInfo, const void* info) {
    void* driver;
    bool outputReady;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++switches;
        if (timeInfo) {
            ++timeInfoSwitches;
            const auto* t = &static_cast<const simdriver::TimeInfoBlock*>(info)->info;
            // The position arrives as two 32-bit halves: high 1 and low 5 make 4294967301.
            timeInfoPositions.push_back(
                static_cast<int64_t>((uint64_t{t->samplePositionHi} << 32) | t->samplePositionLo));
        }
        indices.push_back(index);
        arrivals.push_back(Clock::now());
        threads.push_back(std::this_thread::get_id());
        // A switch with another index, or one before attach(), is still counted and logged but
        // touches no buffer and does not advance outputFrame.
        if (index >= 0 && index <= 1 && buffers_ != nullptr) {
            // Numbers the output entries in buffer order. It also counts entries without an
            // address, so outputValue sees the same number for an entry on each switch.
            int32_t output = 0;
            for (size_t e = 0; e < buffers_->size(); ++e) {
                const vh::asioBufferInfo& b = (*buffers_)[e];
                void* address = reinterpret_cast<void*>(index == 1 ? b.Buffer1 : b.Buffer0);
                const int32_t type = (*types_)[e];
                if (b.IsInput) {
                    if (address == nullptr) continue;
                    for (int32_t f = 0; f < frames_; ++f)
                        inputs[e].push_back(vh::readSample(address, f, type));
                } else {
                    if (address != nullptr && outputValue)
                        for (int32_t f = 0; f < frames_; ++f)
                            vh::writeSample(address, f, type, outputValue(output, outputFrame + f));
                    ++output;
                }
            }
            // Advances once per switch, after all outputs, so they share one time line: with 64
            // frames the second switch asks for frames 64 to 127.
            outputFrame += frames_;
        }
        // Copied while locked, for use after the lock is gone. The test's callback runs unlocked
        // so that it can take the mutex itself.
        driver = driver_;
        outputReady = callOutputReady;
    }
    // Nothing of the recorder is touched after the test's own code ran: it
    // may have released the driver and be done.
    if (inCallback) inCallback(index);
    if (outputReady && driver != nullptr) callSlot(driver, vh::SlotOutputReady);
}

// --- session ----------------------------------------------------------------------

vh::Status Session::open(const vh::guid& clsid) {
    vh::Result<vh::DriverObject> created = vh::DriverObject::create(clsid);
    if (!created.ok()) return vh::Status::failure(created);
    // The session owns the object before init runs, so after a failed init close() can still
    // release it.
    driver = std::move(created.value());
    if (!driver.init(vh::platform::consoleWindow())) return vh::Status::failure("init failed");
    return {};
}

int32_t Session::prepare(Recorder& recorder, int32_t inputs, int32_t outputs,
                         int32_t bufferFrames) {
    // The recorder of an earlier prepare() points at this vector, so the driver must be stopped
    // before the call is repeated.
    buffers.clear();
    // Inputs come first, then outputs, each from channel 0: two of each give in 0, in 1, out 0,
    // out 1. The two zeros are the buffer addresses the callbacks later read from the entry.
    for (int32_t i = 0; i < inputs; ++i) buffers.push_back({1, i, 0, 0});
    for (int32_t o = 0; o < outputs; ++o) buffers.push_back({0, o, 0, 0});
    frames = bufferFrames;
    int32_t r = driver.createBuffers(buffers.data(), static_cast<int32_t>(buffers.size()), frames,
                                     &recorder.callbacks);
    if (r != 0) return r;
    // Type 18, a 32-bit integer, stands in for a channel whose info cannot be read.
    types.assign(buffers.size(), 18);
    for (size_t i = 0; i < buffers.size(); ++i) {
        vh::asioChannelInfo info{};
        info.channel = buffers[i].ChannelNum;
        info.isInput = buffers[i].IsInput;
        if (driver.getChannelInfo(&info) == 0) types[i] = info.type;
    }
    // Attached last, when addresses and types are known. If createBuffers fails, the recorder is
    // left as it was.
    recorder.attach(&driver, &buffers, &types, frames);
    return 0;
}

void Session::close() {
    // Without a driver there is nothing to do, so closing twice is harmless. Otherwise the
    // switches are stopped before the buffers they use are disposed of.
    if (!driver) return;
    driver.stop();
    driver.disposeBuffers();
    driver.reset();
}

double engineWritten(double x, int32_t type) {
    // The upper limit lies just below 1, which shows in the wide formats: in 32 bits 1.0 becomes
    // 2147483645 and not 2147483647, while 16 bits still round to 32767.
    if (x > 0.999999999) x = 0.999999999;
    if (x < -1) x = -1;
    int bits;
    switch (type) {
    case 0:
    case 16:
    case 24:
        bits = 16;
        break;
    case 1:
    case 17:
    case 27:
        bits = 24;
        break;
    case 2:
    case 18:
        bits = 32;
        break;
    case 25:
        bits = 18;
        break;
    case 26:
        bits = 20;
        break;
    case 19:
        return static_cast<float>(x);
    case 20:
        return x;
    default:
        return 0.0;
    }
    // Multiplying by full - 1 but dividing by full mirrors the two sides, engine and device. For
    // 0.25 in 16 bits, 8191.75 rounds to 8192 and comes back as 0.25.
    const double full = static_cast<double>(int64_t{1} << (bits - 1));
    return static_cast<double>(vh::roundToInt64(x * (full - 1))) / full;
}

} // namespace simtest
