#pragma once
// Failures travel as values: an operation returns its result or a message
// that the command handler sends as the message of an ERR response.
// Result<T> holds a T or an error text; Status (Result<void>) is the form
// for operations that give nothing back but may fail.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace vh {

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
    // Only on a failure.
    const std::string& error() const { return std::get<1>(v_); }

  private:
    Result() = default;
    std::variant<T, std::string> v_;
};

template <> class Result<void> {
  public:
    Result() = default; // success
    static Result failure(std::string message) {
        Result r;
        r.error_.emplace(std::move(message));
        return r;
    }
    // The error of another result, carried on.
    template <typename T> static Result failure(const Result<T>& other) {
        return failure(other.error());
    }
    bool ok() const { return !error_.has_value(); }
    // Only on a failure.
    const std::string& error() const { return error_.value(); }

  private:
    std::optional<std::string> error_;
};

// An operation that gives nothing back: success, or an error text.
using Status = Result<void>;

// A failure raised rather than returned (an index outside a list, a sample
// past the end of a file's data). The request guard answers it with the
// fault response; it never ends the process.
class Fault : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace vh
