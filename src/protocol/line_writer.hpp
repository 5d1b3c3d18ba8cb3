#pragma once
// The one writer of protocol lines: responses, READY and events all go out
// here, each whole in one write, never mixed with another thread's line.
#include <string_view>

namespace vh {

// Writes line and its LF.
void writeLine(std::string_view line);

} // namespace vh
