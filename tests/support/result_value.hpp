#pragma once
// A Result as an optional of its value, for tables whose expected column says "this value, or
// a failure" with nullopt.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace palaverly::testing {

template <class T, class E>
std::optional<T> valueOf(const base::Result<T, E>& result) {
  if (!result) return std::nullopt;
  return *result;
}

// A text or its failure, as two fields that EXPECT_EQ can compare on their own.
struct TextOrError {
  std::string text;
  std::optional<std::string> error;
};

inline TextOrError textOrError(const base::Result<std::string>& result) {
  if (!result) return {{}, result.error().message};
  return {*result, std::nullopt};
}

}  // namespace palaverly::testing
