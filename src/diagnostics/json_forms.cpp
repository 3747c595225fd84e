/*
 * Turns a sequence of emitter calls into JSON, as text or as an nlohmann value tree. The member
 * helpers reduce a name and value to one key call followed by a value. The text writer lets
 * before_value place separators, while the value builder lets put attach values to the innermost
 * open container. Begin and end calls must balance, and inside an object a key must precede each
 * value.
 */
#include "diagnostics/json_forms.h"

#include <charconv>

#include "json/compact_writer.h"
#include "util/text.h"

namespace kelvaro {

void append_json_string(std::string& out, std::string_view text) {
  json::append_compact_string(out, to_valid_utf8(text));
}

void JsonEmitter::member(std::string_view name, const std::optional<std::string>& value) {
  key(name);
  if (value) {
    string(*value);
  } else {
    null();
  }
}

void JsonEmitter::member(std::string_view name, const std::optional<std::uint64_t>& value) {
  key(name);
  if (value) {
    unsigned_integer(*value);
  } else {
    null();
  }
}

void JsonEmitter::member(std::string_view name, const std::vector<std::string>& values) {
  key(name);
  begin_array();
  for (const auto& value : values) string(value);
  end_array();
}

JsonTextWriter::JsonTextWriter(Style style, std::size_t capacity) : style_(style) {
  out_.reserve(capacity);
}

void JsonTextWriter::new_line(std::size_t level) {
  out_.push_back('\n');
  out_.append(2 * level, ' ');
}

// Separators and, in the pretty style, the line break and indentation that
// precede a member or an array element.
void JsonTextWriter::before_value() {
  // The key already wrote the comma and indentation for this member, so its value follows directly
  // on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  // Counts while testing: the first member gets no comma, later ones do.
  if (level.members++ > 0) out_.push_back(',');
  if (style_ == Style::pretty) new_line(levels_.size());
}

void JsonTextWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void JsonTextWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back(Level{0, bracket == '['});
}

void JsonTextWriter::close(char bracket) {
  // Read before the level is popped. An empty container gets no line break and stays "[]" or "{}";
  // otherwise the closing bracket lines up with the parent's depth.
  const bool had_members = !levels_.empty() && levels_.back().members > 0;
  if (!levels_.empty()) levels_.pop_back();
  if (style_ == Style::pretty && had_members) new_line(levels_.size());
  out_.push_back(bracket);
}

void JsonTextWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void JsonTextWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonTextWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
  // cannot run out of room.
  char digits[20];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out_.append(digits, result.ptr);
}

void JsonTextWriter::null() {
  before_value();
  out_ += "null";
}

nlohmann::json& JsonValueBuilder::put(nlohmann::json value) {
  if (stack_.empty()) {
    root_ = std::move(value);
    return root_;
  }
  nlohmann::json& parent = *stack_.back();
  if (parent.is_array()) {
    parent.push_back(std::move(value));
    return parent.back();
  }
  // A repeated key replaces the earlier value.
  nlohmann::json& slot = parent[pending_key_];
  slot = std::move(value);
  return slot;
}

// Attaching the container first uses up the pending key, so nested keys may overwrite it. The
// stored pointer stays valid because a parent gains no further elements until this child is
// closed.
void JsonValueBuilder::open(nlohmann::json empty) { stack_.push_back(&put(std::move(empty))); }

void JsonValueBuilder::string(std::string_view value) { put(nlohmann::json(to_valid_utf8(value))); }

}  // namespace kelvaro
