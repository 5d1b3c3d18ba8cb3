/*
 * Hands lines from a reader thread to the thread that calls take(). readLoop() stores each line
 * under mu_ and signals wake_ after unlocking; take() removes the oldest and lets a waiting reader
 * go on. The end of input is flagged only after the last line is queued.
 */
#include "app/request_queue.hpp"

#include <string_view>
#include <utility>

namespace vh {

RequestQueue::RequestQueue(LineReader::Source source, platform::WakeChannel& wake)
    : reader_(std::move(source)), wake_(wake) {
    thread_ = std::thread(&RequestQueue::readLoop, this);
}

RequestQueue::~RequestQueue() {
    if (thread_.joinable()) thread_.join();
}

void RequestQueue::readLoop() {
    std::string_view line;
    for (;;) {
        const bool more = reader_.next(line);
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (!more) {
                ended_ = true;
            } else {
                // Tested before adding, so one line may overshoot the bound: at 1,048,575 bytes
                // another still goes in.
                room_.wait(lock, [&] { return bytes_ < kAheadBytes; });
                // A copy is needed because the next call to reader_ may overwrite the view's
                // bytes.
                lines_.emplace_back(line);
                // The extra 1 makes empty lines count towards the bound too.
                bytes_ += line.size() + 1;
            }
        }
        wake_.send();
        if (!more) return;
    }
}

std::optional<std::string> RequestQueue::take() {
    std::optional<std::string> line;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (lines_.empty()) return line;
        line = std::move(lines_.front());
        lines_.pop_front();
        bytes_ -= line->size() + 1;
    }
    room_.notify_one();
    return line;
}

bool RequestQueue::finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_ && lines_.empty();
}

} // namespace vh
