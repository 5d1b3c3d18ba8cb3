#include "protocol/line_writer.hpp"

#include <mutex>
#include <string>

#include "platform/platform.hpp"

namespace vh {

void writeLine(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    // The command and report threads both write; a line goes out whole.
    static std::mutex serialised;
    std::lock_guard<std::mutex> lock(serialised);
    platform::writeStdout(whole);
}

} // namespace vh
