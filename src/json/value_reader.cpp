/*
 * Reads typed values out of parsed JSON and throws a Failure as soon as one does not fit. The
 * scalar readers test the JSON type before converting, and the optional and list readers build on
 * value_string. value_record walks an object or array and leaves the conversion of each member to
 * a callback. The Failure carries no position and unwinds to a catching wrapper such as
 * read_from_value.
 */
#include "json/value_reader.h"

namespace kelvaro::json {

void fail(std::string message) { throw Failure(std::move(message), std::nullopt); }

bool value_bool(const nlohmann::json& value, std::string_view expected) {
  if (!value.is_boolean()) fail(invalid_type(describe(value), expected));
  return value.get<bool>();
}

std::string value_string(const nlohmann::json& value, std::string_view expected) {
  if (!value.is_string()) fail(invalid_type(describe(value), expected));
  return value.get<std::string>();
}

double value_f64(const nlohmann::json& value) {
  if (!value.is_number()) fail(invalid_type(describe(value), "f64"));
  return value.get<double>();
}

std::optional<std::string> value_optional_string(const nlohmann::json& value) {
  // Only null counts as absent; any other value that is not a string still fails.
  if (value.is_null()) return std::nullopt;
  return value_string(value);
}

std::vector<std::string> value_string_list(const nlohmann::json& value) {
  if (!value.is_array()) fail(invalid_type(describe(value), "a sequence"));
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& element : value) list.push_back(value_string(element));
  return list;
}

std::size_t value_unit_variant(const nlohmann::json& value,
                               std::span<const std::string_view> names) {
  const nlohmann::json* data = nullptr;
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) fail(invalid_value("map", "map with a single key"));
    name = value.begin().key();
    data = &value.begin().value();
  } else {
    fail(invalid_type(describe(value), "string or map"));
  }
  // names.size() stands for "not found", as no valid index can equal it.
  std::size_t index = names.size();
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) index = k;
  }
  // The name is judged before its data, so {"x": 1} with an unknown x reports the variant, not the
  // 1.
  if (index == names.size()) fail(unknown_variant(name, names));
  if (data && !data->is_null()) fail(invalid_type(describe(*data), "unit"));
  return index;
}

// seen needs an entry for each field and should start out false, since entries are only ever set
// to true here.
void value_record(const nlohmann::json& value, std::string_view name, std::span<const Field> fields,
                  const std::function<void(std::size_t, const nlohmann::json&)>& read_field,
                  std::span<bool> seen, Surplus surplus) {
  if (value.is_object()) {
    // nlohmann keeps object keys sorted by their bytes, each once.
    for (const auto& [key, member] : value.items()) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].key == key) {
          read_field(k, member);
          seen[k] = true;
          break;
        }
      }
    }
    if (const auto missing = first_missing(fields, seen)) fail(missing_field(fields[*missing].key));
    return;
  }
  if (!value.is_array()) fail(invalid_type(describe(value), "struct " + std::string(name)));
  // With three required fields, an array of two reads fields 0 and 1, then fails with length 2. An
  // array of five reads all three and fails below with length 5, after the callback has run.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < value.size()) {
      read_field(i, value[i]);
      seen[i] = true;
    } else if (fields[i].presence != Presence::defaulted) {
      fail(invalid_length(i, struct_with_elements(name, fields.size())));
    }
  }
  if (value.size() > fields.size()) {
    fail(invalid_length(value.size(), surplus == Surplus::fewer_elements
                                          ? std::string("fewer elements in array")
                                          : struct_with_elements(name, fields.size())));
  }
}

}  // namespace kelvaro::json
