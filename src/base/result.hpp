#pragma once
// The one shape of a failure in this code base: an operation that can fail returns a Result,
// holding either its value or its error. An error's text is shown to people as it stands (an
// agent's error reply, a log line, an HTTP answer), so it is written once, where it arises.
//
// An error also says what kind of failure it is, for whoever must tell a client: a request that
// was wrong, one that may not be done, the server's own trouble. The kinds name reasons, not
// protocols; the router alone turns a kind into an HTTP status (net/router.hpp). An error
// nobody answers a client with keeps the default kind.
//
// Absence is not failure: a lookup that finds nothing returns std::optional or a null pointer.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace palaverly::base {

enum class ErrorKind {
  internal,            // the server's own fault: nothing the client could do otherwise
  badRequest,          // the request itself is wrong (its body, a parameter, a name)
  unauthorized,        // no credentials, or wrong ones
  forbidden,           // known, but not allowed to do this
  notFound,
  methodNotAllowed,
  tooLarge,            // the request, or what it would store, is past a bound
  misdirected,         // meant for a server by another name
  tooManyRequests,     // refused for a while (the client tried too often)
  unavailable,         // the server cannot take it now, or is stopping; may work later
  insufficientStorage, // the server's room for it is full
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::internal;
};

// An error from its text: `return base::failure("bad json");` or, for a client to hear,
// `return base::failure(base::ErrorKind::badRequest, "bad json");`.
inline Error failure(std::string message) { return Error{std::move(message)}; }
inline Error failure(ErrorKind kind, std::string message) { return Error{std::move(message), kind}; }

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
