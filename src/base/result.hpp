#pragma once
// The one shape of a failure in this code base: an operation that can fail returns a Result,
// holding either its value or its error. An error's text is shown to people as it stands (an
// agent's error reply, a log line, an HTTP answer), so it is written once, where it arises.
//
// Absence is not failure: a lookup that finds nothing returns std::optional or a null pointer.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace palaverly::base {

struct Error {
  std::string message;
};

// An error from its text: `return base::failure("bad json");`.
inline Error failure(std::string message) { return Error{std::move(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>, "a value and an error of one type");

 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// An operation with nothing to return but its success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace palaverly::base
