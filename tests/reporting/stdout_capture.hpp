#pragma once
// Sends the engine's standard output into a file for the life of the object,
// so that a test can read the event lines the report thread writes. Lines
// that are not event lines (a test framework's messages) are written to the
// real standard output again when the capture ends.
#include <cstdint>
#include <string>
#include <vector>

namespace vhtest {

class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far.
    std::string text() const;
    // Whole lines written so far (without their LF); a line still being
    // written is left out.
    std::vector<std::string> lines() const;
    // Whole lines whose second TAB-separated field is kind ("LEVELS" ...).
    std::vector<std::string> events(const std::string& kind) const;
    // Waits until at least n event lines of the kind are there; false after
    // the timeout.
    bool waitForEvents(const std::string& kind, size_t n, int timeoutMs = 10000) const;

  private:
    std::string path_;
    intptr_t saved_ = -1;
    intptr_t file_ = -1;
};

// The TAB-separated fields of a line.
std::vector<std::string> tabFields(const std::string& line);

} // namespace vhtest
