#pragma once
// The record of every call made on a driver object and every callback it
// made, one line each, appended and flushed as it happens, so a test can
// read it while the host still runs or after it crashed.
//
// Line form: "#<object> <call> key=value ... -> <result>", texts in double
// quotes; callbacks into the host start with '>' ("#3 >bufferSwitch ...").
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace simdriver {

class CallLog {
  public:
    // The one log of this path in the process, opened for appending; null
    // for an empty path or a file that cannot be opened (reported once on
    // standard error).
    static std::shared_ptr<CallLog> open(const std::string& path);

    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;
    ~CallLog();

    void write(std::string_view line); // adds the line end, then flushes

    explicit CallLog(std::FILE* file) : file_(file) {}

  private:
    std::mutex mutex_;
    std::FILE* file_;
};

// Builds one line.
class LogLine {
  public:
    LogLine(int64_t object, std::string_view call);
    LogLine& arg(std::string_view key, int64_t value);
    LogLine& real(std::string_view key, double value);
    LogLine& ptr(std::string_view key, const void* value);
    LogLine& text(std::string_view key, std::string_view value);
    LogLine& word(std::string_view value); // a bare word
    LogLine& result(int64_t value);
    LogLine& resultHex(uint32_t value);
    const std::string& str() const { return text_; }

  private:
    std::string text_;
};

} // namespace simdriver
