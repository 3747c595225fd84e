#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvaro::json {

// Appends `value` exactly as value.dump(-1, ' ', false, replace) writes it,
// without building intermediate values: every phone reply goes through here.
// Plain printable ASCII takes a direct path; everything else (escapes, UTF-8
// repair, floating-point numbers) is left to the library's own writer.
void append_compact(std::string& out, const nlohmann::json& value);

// Appends `text` as a JSON string, exactly as the library writes it.
void append_compact_string(std::string& out, std::string_view text);

template <class Json>
std::string compact_text(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace kelvaro::json
