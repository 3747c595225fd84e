#pragma once

// Strict JSON reading with the system's own error texts.
//
// Why this reader is ours: phones and the settings file get error texts such
// as "missing field `type` at line 1 column 15" or "invalid type: integer `5`,
// expected a string", and those texts are part of what the agent answers. The
// nlohmann parser reports different texts and positions, so reading (and
// typed-record checking) happens here; values are handed out as nlohmann::json
// and all writing stays on nlohmann.
//
// Two readers share the texts: `Reader` pulls typed values from JSON text and
// adds the line and column of the fault; the value readers in
// value_reader.h check records inside an already parsed value, without
// positions. Both signal a fault by throwing `Failure`; the entry points
// `read_document` and `read_from_value` turn it into a ParseResult, so no
// exception leaves a caller of those.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/parse_result.h"

namespace kelvaro::json {

struct Position {
  std::size_t line = 1;
  // Bytes read on that line when reading stopped.
  std::size_t column = 0;
};

class Failure : public std::exception {
 public:
  Failure(std::string message, std::optional<Position> at);
  const char* what() const noexcept override { return text_.c_str(); }
  // The description alone, without the position.
  const std::string& message() const { return message_; }
  // "{message} at line {} column {}" when positioned, else the message.
  const std::string& text() const { return text_; }

 private:
  std::string message_;
  std::string text_;
};

// --- Error descriptions ------------------------------------------------------

// "string \"...\"" with quotes, backslashes and control characters escaped.
std::string describe_string(std::string_view text);
// "floating point `1.5`".
std::string describe_float(double value);
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence" or "map".
std::string describe(const nlohmann::json& value);

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `a` or `b`" (or "one of `a`, `b`, `c`").
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "struct X with N elements" ("element" for one).
std::string struct_with_elements(std::string_view record, std::size_t count);

// --- Records -----------------------------------------------------------------

enum class Presence {
  // Must be present in both forms.
  required,
  // Absent in an object means none; the array form still needs the element.
  optional,
  // Takes a default in both forms when missing.
  defaulted,
};

struct Field {
  std::string_view key;
  Presence presence = Presence::required;
};

// Index of the first field that is required in the object form and not seen.
std::optional<std::size_t> first_missing(std::span<const Field> fields, std::span<const bool> seen);

// --- Text reader -------------------------------------------------------------

class Reader {
 public:
  // Nesting of arrays and objects allowed, the outermost counting as one.
  static constexpr int kDepthLimit = 127;

  explicit Reader(std::string_view text) : text_(text) {}

  // Next byte after JSON white space, not consumed; nullopt at the end.
  std::optional<unsigned char> peek();
  Position position() const;

  [[noreturn]] void fail(std::string message) const;          // at the bytes read so far
  [[noreturn]] void fail_at_peek(std::string message) const;  // counting the next byte

  // Typed reads; a value of another type fails with "invalid type: {found},
  // expected {expected}".
  bool read_bool(std::string_view expected = "a boolean");
  std::string read_string(std::string_view expected = "a string");
  // JSON null gives nullopt.
  std::optional<std::string> read_optional_string(std::string_view expected = "a string");
  // An integer from 0 to max; a larger or negative integer is an invalid value.
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  // A free value: objects keep each key once (the last wins), sorted.
  nlohmann::json read_value();
  // Skips one value of any depth, checking its syntax only.
  void skip_value();
  // An enumeration without data: "name" or {"name": null}. Returns the index.
  std::size_t read_unit_variant(std::span<const std::string_view> names);
  // An object with any keys: read_member(key) reads each member's value, in
  // the order of the text, a repeated key included. Another value fails with
  // the type error expecting `expected`.
  void read_map(const std::function<void(std::string)>& read_member, std::string_view expected = "a map");
  // An object or an array read as the record `struct {name}`; read_field(i)
  // reads field i's value. Fields not seen are reported through `seen`.
  void read_record(std::string_view name, std::span<const Field> fields,
                   const std::function<void(std::size_t)>& read_field, std::span<bool> seen);
  // Only white space may follow.
  void end();

 private:
  enum class NumberKind { unsigned_int, signed_int, floating };
  struct Number {
    NumberKind kind = NumberKind::unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  std::optional<unsigned char> peek_raw() const;
  void eat() { ++index_; }
  Position position_of(std::size_t index) const;
  // Reads a number whose sign (if any) was consumed; `skipping` checks syntax only.
  Number parse_number(bool positive, bool skipping);
  // Reads a string whose opening quote was consumed.
  std::string parse_string(bool skipping);
  void parse_escape(std::string& out, bool skipping);
  std::uint16_t decode_hex_escape();
  void parse_ident(std::string_view rest);
  void parse_colon();
  // Inside an array: true when another element follows (its separator read).
  bool next_element(bool first);
  // Inside an object: the next key (its separator read), nullopt at the end.
  std::optional<std::string> next_key(bool first);
  void enter();  // recursion guard for a '[' or '{' at the peek
  void leave() { ++remaining_depth_; }
  void end_seq();
  void end_map();
  // Consumes the scalar at the peek (to describe it) and fails with the type error.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  static std::string describe_number(const Number& number);
  nlohmann::json number_value(const Number& number) const;

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kDepthLimit + 1;
};

// Reads one document: `body(reader)` reads the value, then only white space
// may follow. Faults come back as "{description} at line {} column {}".
template <class T, class Body>
ParseResult<T> read_document(std::string_view text, Body&& body) {
  try {
    Reader reader(text);
    T value = body(reader);
    reader.end();
    return value;
  } catch (const Failure& failure) {
    return ParseResult<T>::failure(failure.text());
  }
}

}  // namespace kelvaro::json
