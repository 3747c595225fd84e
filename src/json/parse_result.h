#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kelvaro {

// A parsed record or the reader's error text.
template <class T>
class ParseResult {
 public:
  ParseResult(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  static ParseResult failure(std::string error) { return ParseResult(Error{std::move(error)}); }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  struct Error {
    std::string text;
  };
  explicit ParseResult(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  std::variant<T, Error> state_;
};

}  // namespace kelvaro
