#pragma once
// Request lines read on a thread of their own, so that the command thread
// waits for either a line or the driver (a reset request, new latencies)
// and never sits in a read while the driver needs it. The reader keeps at
// most a few lines ahead; the command thread still handles them one at a
// time, in order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/line_reader.hpp"
#include "platform/platform.hpp"

namespace vh {

class RequestQueue {
  public:
    // Bytes of lines read ahead before the reader waits (a longer single
    // line is still taken).
    static constexpr size_t kAheadBytes = LineReader::kMaxSize;

    // Starts reading from source; every line, and the end, is signalled on
    // wake.
    RequestQueue(LineReader::Source source, platform::WakeChannel& wake);
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;
    ~RequestQueue(); // joins the reader: only after finished()

    // The oldest line not taken yet, without waiting.
    std::optional<std::string> take();
    // True once the input ended (or failed, or brought an over-long line)
    // and every line read before was taken.
    bool finished();

  private:
    void readLoop();

    LineReader reader_;
    platform::WakeChannel& wake_;
    std::mutex mu_;
    std::condition_variable room_;
    std::deque<std::string> lines_; // under mu_
    size_t bytes_ = 0;              // under mu_
    bool ended_ = false;            // under mu_
    std::thread thread_;
};

} // namespace vh
