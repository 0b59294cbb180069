#pragma once
// A Result as an optional of its value, for tables whose expected column says "this value, or
// a failure" with nullopt.
#include <optional>

#include "base/result.hpp"

namespace palaverly::testing {

template <class T, class E>
std::optional<T> valueOf(const base::Result<T, E>& result) {
  if (!result) return std::nullopt;
  return *result;
}

}  // namespace palaverly::testing
