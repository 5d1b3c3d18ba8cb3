#pragma once
// Assertions on results that show the error text when they fail.
#include <gtest/gtest.h>

#include <string_view>

#include "support/result.hpp"

namespace vhtest {

// Success; a failure shows its error text.
template <typename T>::testing::AssertionResult succeeded(const vh::Result<T>& result) {
    if (result.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with \"" << result.error() << "\"";
}

// A failure with exactly this error text.
template <typename T>
::testing::AssertionResult failedWith(const vh::Result<T>& result, std::string_view message) {
    if (result.ok())
        return ::testing::AssertionFailure() << "succeeded; expected \"" << message << "\"";
    if (result.error() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "failed with \"" << result.error() << "\"; expected \"" << message << "\"";
}

} // namespace vhtest
