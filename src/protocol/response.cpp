#include "protocol/response.hpp"

#include <string>

#include "engine/host.hpp"
#include "platform/platform.hpp"

namespace vh {

void response(std::string_view id, std::string_view status, std::string_view third,
              std::string_view payload) {
    std::string line;
    line.reserve(8 + id.size() + status.size() + third.size() + payload.size());
    line.append("RES\t").append(id).append("\t").append(status).append("\t").append(third);
    line.append("\t").append(payload).append("\n");
    platform::writeStdout(line);
}

void writeReadyLine() {
    platform::writeStdout(std::string("READY\t") + kEngineVersion + "\t2\tvarnholt\n");
}

} // namespace vh
