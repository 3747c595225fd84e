/*
 * Turns a JSON value into compact text by walking it depth first and appending to one string that
 * the caller owns. append_compact picks a branch by the value's type and calls itself for members
 * and elements, while object keys and string values meet in append_compact_string. Kinds without a
 * branch of their own fall back to the library's dump.
 */
#include "json/compact_writer.h"

namespace kelvaro::json {

namespace {

bool is_plain(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // One byte that may need an escape or a UTF-8 check rules out the whole text: a quote, a
    // backslash, a control byte or anything from 0x7f up. Empty text passes and is written as two
    // quotes.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void append_compact_string(std::string& out, std::string_view text) {
  if (is_plain(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_compact(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_compact_string(out, key);
        out += ':';
        append_compact(out, member);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_compact(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_compact_string(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    default:
      // Floating-point numbers, binary values and discarded values.
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

}  // namespace kelvaro::json
