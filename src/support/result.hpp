#pragma once
// Failures travel as values: an operation returns its result or a message
// that the command handler sends as the message of an ERR response.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace vh {

// An error message, or none.
using Status = std::optional<std::string>;

template <typename T> class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    static Result failure(std::string message) {
        Result r;
        r.v_.template emplace<1>(std::move(message));
        return r;
    }
    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_); }

  private:
    Result() = default;
    std::variant<T, std::string> v_;
};

// A failure raised rather than returned (an index outside a list, a sample
// past the end of a file's data). The request guard answers it with the
// fault response; it never ends the process.
class Fault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace vh
