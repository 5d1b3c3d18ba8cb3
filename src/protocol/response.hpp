#pragma once
// Writing the control channel's responses. Every line is formatted whole and
// handed to the one line writer.
#include <string_view>

namespace vh {

void response(std::string_view id, std::string_view status, std::string_view third,
              std::string_view payload);
void writeReadyLine();

} // namespace vh
