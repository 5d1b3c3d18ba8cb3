#pragma once
// Writing the control channel's lines. Every line is formatted whole and
// handed to standard output in one write, then flushed.
#include <string_view>

namespace vh {

void response(std::string_view id, std::string_view status, std::string_view third,
              std::string_view payload);
void writeReadyLine();

} // namespace vh
