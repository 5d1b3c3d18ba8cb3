#include "protocol/line_writer.hpp"

#include <string>

#include "platform/platform.hpp"

namespace vh {

void writeLine(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    platform::writeStdout(whole);
}

} // namespace vh
