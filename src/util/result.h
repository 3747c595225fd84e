#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kelvaro {

// The error side of a Result: `return Failure{"text"};`.
template <class E>
struct Failure {
  E error;
};
template <class E>
Failure(E) -> Failure<E>;

// A value or an error; expected failures travel as values, never as exceptions.
template <class T, class E = std::string>
class Result {
 public:
  Result() requires std::is_same_v<T, std::monostate> : state_(std::in_place_index<0>) {}
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class F>
  Result(Failure<F> failure)
      : state_(std::in_place_index<1>, E(std::move(failure.error))) {}  // NOLINT

  static Result failure(E error) { return Result(Failure<E>{std::move(error)}); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

// Success or an error text.
using Status = Result<std::monostate>;

}  // namespace kelvaro
