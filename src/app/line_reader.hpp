#pragma once
// Request lines from standard input. The buffer starts at 64 KiB and doubles
// while a line does not fit, up to 1 MiB: the longest line read has
// 1,048,575 bytes before its LF.
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace vh {

class LineReader {
  public:
    static constexpr size_t kInitialSize = 65536;
    static constexpr size_t kMaxSize = 1048576;

    // read(buf, n): >0 bytes read, 0 end of input, <0 failure.
    using Source = std::function<long(char*, size_t)>;
    explicit LineReader(Source source);

    // The next line without its LF. False at the end of input, on a read
    // failure and on an over-long line: reading ends there for good.
    bool next(std::string_view& line);

  private:
    Source source_;
    std::vector<char> buf_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool atEnd_ = false;
    bool finished_ = false;
};

} // namespace vh
