/*
 * Hands out one shared log per path and builds the lines that go into it. CallLog::open looks the
 * path up in a process-wide table under the table's mutex, and a new log takes ownership of the
 * opened FILE, which its destructor closes. A LogLine gathers its text in its own string without
 * locking; write then takes the log's mutex, so lines from several threads sharing a log do not
 * mix.
 */
#include "call_log.hpp"

#include <map>

#include "host_os.hpp"

namespace simdriver {

namespace {

// Objects of one device share its log; the file stays open while any of
// them lives.
struct LogTable {
    std::mutex mutex;
    // Weak, so the table does not keep a file open: when the last holder lets go, the entry
    // expires and stays until the same path is opened again.
    std::map<std::string, std::weak_ptr<CallLog>> logs;
};

LogTable& table() {
    static LogTable* t = new LogTable; // never destroyed: objects may outlive statics
    return *t;
}

} // namespace

std::shared_ptr<CallLog> CallLog::open(const std::string& path) {
    if (path.empty()) return nullptr;
    LogTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A new path gives an empty slot and a closed log an expired one; lock() returns null for
    // both, and the file is opened.
    std::weak_ptr<CallLog>& slot = t.logs[path];
    if (std::shared_ptr<CallLog> log = slot.lock()) return log;
    std::string error;
    std::FILE* f = os::openFile(path, "ab", &error);
    if (f == nullptr) {
        std::string message = "simdriver: log " + error + "\n";
        std::fwrite(message.data(), 1, message.size(), stderr);
        return nullptr;
    }
    auto log = std::make_shared<CallLog>(f);
    slot = log;
    return log;
}

CallLog::~CallLog() {
    if (file_ != nullptr) std::fclose(file_);
}

void CallLog::write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

LogLine::LogLine(int64_t object, std::string_view call) {
    text_.reserve(96);
    text_ += '#';
    text_ += std::to_string(object);
    text_ += ' ';
    text_ += call;
}

LogLine& LogLine::arg(std::string_view key, int64_t value) {
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += std::to_string(value);
    return *this;
}

LogLine& LogLine::real(std::string_view key, double value) {
    char buf[40];
    // 17 significant digits are enough to read the same double back: 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", value);
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += buf;
    return *this;
}

LogLine& LogLine::ptr(std::string_view key, const void* value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += buf;
    return *this;
}

LogLine& LogLine::text(std::string_view key, std::string_view value) {
    text_ += ' ';
    text_ += key;
    text_ += "=\"";
    text_ += value;
    text_ += '"';
    return *this;
}

LogLine& LogLine::word(std::string_view value) {
    if (value.empty()) return *this;
    text_ += ' ';
    text_ += value;
    return *this;
}

LogLine& LogLine::result(int64_t value) {
    text_ += " -> ";
    text_ += std::to_string(value);
    return *this;
}

LogLine& LogLine::resultHex(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(value));
    text_ += " -> ";
    text_ += buf;
    return *this;
}

} // namespace simdriver
