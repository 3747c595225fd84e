#pragma once

// Records read out of an already parsed JSON value (a payload, a page
// argument). Texts are those of the text reader in reader.h, without a
// position.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/parse_result.h"
#include "json/reader.h"

namespace kelvaro::json {

[[noreturn]] void fail(std::string message);

bool value_bool(const nlohmann::json& value, std::string_view expected = "a boolean");
std::string value_string(const nlohmann::json& value, std::string_view expected = "a string");
// Any number; integers become the nearest double.
double value_f64(const nlohmann::json& value);
// null gives nullopt.
std::optional<std::string> value_optional_string(const nlohmann::json& value);
// An array of strings ("a sequence" when not an array).
std::vector<std::string> value_string_list(const nlohmann::json& value);
// "name" or {"name": null}; the index of the name.
std::size_t value_unit_variant(const nlohmann::json& value,
                               std::span<const std::string_view> names);

// What an array longer than the record gives.
enum class Surplus {
  // "invalid length {n}, expected fewer elements in array"
  fewer_elements,
  // "invalid length {n}, expected struct {name} with {k} elements"
  record_length,
};

// An object (keys visited in sorted order, unknown keys skipped) or an array
// (elements in field order) read as `struct {name}`; read_field(i, value)
// reads field i. Fields not seen are reported through `seen`.
void value_record(const nlohmann::json& value, std::string_view name, std::span<const Field> fields,
                  const std::function<void(std::size_t, const nlohmann::json&)>& read_field,
                  std::span<bool> seen, Surplus surplus = Surplus::fewer_elements);

template <class T, class Body>
ParseResult<T> read_from_value(Body&& body) {
  try {
    return body();
  } catch (const Failure& failure) {
    return ParseResult<T>::failure(failure.text());
  }
}

}  // namespace kelvaro::json
