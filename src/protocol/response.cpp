#include "protocol/response.hpp"

#include <string>

#include "engine_version.hpp"
#include "platform/platform.hpp"
#include "protocol/line_writer.hpp"

namespace vh {

namespace {

// The message and the payload are written as they are, except the bytes that
// would break the line apart: TAB, which separates the values, and LF and CR,
// which end a line, are written as %09, %0A and %0D. Only an error text that
// quotes a percent-decoded path can hold them.
void appendValue(std::string& line, std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : value) {
        if (c == '\t' || c == '\n' || c == '\r') {
            line.push_back('%');
            line.push_back(kHex[(c >> 4) & 0x0F]);
            line.push_back(kHex[c & 0x0F]);
        } else {
            line.push_back(c);
        }
    }
}

} // namespace

void response(std::string_view id, std::string_view status, std::string_view third,
              std::string_view payload) {
    std::string line;
    line.reserve(8 + id.size() + status.size() + third.size() + payload.size());
    line.append("RES\t").append(id).append("\t").append(status).append("\t");
    appendValue(line, third);
    line.append("\t");
    appendValue(line, payload);
    writeLine(line);
}

void eventLine(std::string_view kind, std::initializer_list<std::string_view> parts) {
    std::string line = "EV\t";
    line.append(kind).append("\t").append(std::to_string(platform::wallClockMillis()));
    for (std::string_view part : parts) {
        line.push_back('\t');
        appendValue(line, part);
    }
    writeLine(line);
}

void driverEvent(std::initializer_list<std::string_view> parts) {
    eventLine("DRIVER", parts);
}

void writeReadyLine() {
    writeLine(std::string("READY\t") + kEngineVersion + "\t2\tvarnholt");
}

} // namespace vh
