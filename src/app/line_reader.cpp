/*
 * Splits a byte stream into lines without copying them out. next() looks for a LF in the unread
 * bytes between begin_ and end_ and calls the source only when it finds none. The view it hands
 * out points into buf_, so it holds only until the following call, which may move or reallocate
 * those bytes.
 */
#include "app/line_reader.hpp"

#include <cstring>

namespace vh {

LineReader::LineReader(Source source) : source_(std::move(source)), buf_(kInitialSize) {}

bool LineReader::next(std::string_view& line) {
    if (finished_) return false;
    size_t scanFrom = begin_;
    for (;;) {
        const char* start = buf_.data() + begin_;
        const void* lf = std::memchr(buf_.data() + scanFrom, '\n', end_ - scanFrom);
        if (lf != nullptr) {
            size_t len = static_cast<size_t>(static_cast<const char*>(lf) - start);
            line = std::string_view(start, len);
            begin_ += len + 1;
            return true;
        }
        if (atEnd_) {
            finished_ = true;
            if (end_ == begin_) return false;
            line = std::string_view(start, end_ - begin_); // last line without LF
            begin_ = end_;
            return true;
        }
        // Make room: move the partial line to the front, then grow.
        if (begin_ > 0) {
            std::memmove(buf_.data(), start, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buf_.size()) {
            if (buf_.size() >= kMaxSize) {
                finished_ = true; // over-long line: reading ends
                return false;
            }
            buf_.resize(buf_.size() * 2);
        }
        // Bytes already searched are not searched again: with 10 bytes held and no LF among them,
        // the next scan starts at offset 10.
        scanFrom = end_;
        long n = source_(buf_.data() + end_, buf_.size() - end_);
        if (n < 0) {
            finished_ = true;
            return false;
        }
        if (n == 0) atEnd_ = true;
        end_ += static_cast<size_t>(n);
    }
}

} // namespace vh
