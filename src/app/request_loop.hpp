#pragma once
// The command thread's side of the control channel.
#include <string_view>
#include <vector>

#include "engine/host.hpp"

namespace vh {

// Removes the LF's carriage returns: at most two.
std::string_view stripCarriageReturns(std::string_view line);

// Handles one line as the request loop does: ignored unless it has three
// fields and field 0 is "REQ"; otherwise exactly one response line.
void handleLine(std::string_view line, host& h);

// Handles one request, with the fault guard armed.
void handleRequest(std::string_view id, std::string_view command,
                   const std::vector<std::string_view>& fields, host& h);

// The whole process: start-up, READY, the request loop, shutdown. Returns the
// exit status.
int runEngine();

} // namespace vh
