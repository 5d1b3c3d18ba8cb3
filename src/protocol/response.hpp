#pragma once
// Writing the control channel's responses. Every line is formatted whole and
// handed to the one line writer.
#include <initializer_list>
#include <string_view>

namespace vh {

void response(std::string_view id, std::string_view status, std::string_view third,
              std::string_view payload);
void writeReadyLine();
// EV, the kind, the time, then the parts (a TAB, LF or CR inside a part is
// written as %09, %0A or %0D).
void eventLine(std::string_view kind, std::initializer_list<std::string_view> parts);
// EV, DRIVER, the time, then the parts: what happened and its figures.
void driverEvent(std::initializer_list<std::string_view> parts);

} // namespace vh
