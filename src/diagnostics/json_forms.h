#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvaro {

// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r
// for those controls, \u00xx (lower-case hex) for every other control below
// U+0020, everything else as UTF-8. Invalid UTF-8 becomes U+FFFD so a stray
// byte in a log message can never make a report unwritable.
void append_json_string(std::string& out, std::string_view text);

// One sink for the three forms of the diagnostics report: each record writes its
// members once, in declaration order, and the sink decides order and layout.
class JsonEmitter {
 public:
  virtual ~JsonEmitter() = default;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void string(std::string_view value) = 0;
  virtual void boolean(bool value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void null() = 0;

  // Member helpers; an absent optional is written as null.
  void member(std::string_view name, std::string_view value) { key(name), string(value); }
  void member(std::string_view name, const char* value) { key(name), string(value); }
  void member(std::string_view name, const std::string& value) { key(name), string(value); }
  void member(std::string_view name, bool value) { key(name), boolean(value); }
  void member(std::string_view name, std::uint64_t value) { key(name), unsigned_integer(value); }
  void member(std::string_view name, const std::optional<std::string>& value);
  void member(std::string_view name, const std::optional<std::uint64_t>& value);
  void member(std::string_view name, const std::vector<std::string>& values);
};

// Text form: compact (no white space at all) or pretty (two-blank indent unit,
// ": " after keys, nested values opening on their key's line, "[]" for an empty
// array, no line break after the final brace). Members in the order written.
class JsonTextWriter final : public JsonEmitter {
 public:
  enum class Style { compact, pretty };
  explicit JsonTextWriter(Style style, std::size_t capacity = 128);

  void begin_object() override { open('{'); }
  void end_object() override { close('}'); }
  void begin_array() override { open('['); }
  void end_array() override { close(']'); }
  void key(std::string_view name) override;
  void string(std::string_view value) override;
  void boolean(bool value) override;
  void unsigned_integer(std::uint64_t value) override;
  void null() override;

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line(std::size_t level);

  struct Level {
    std::size_t members = 0;
    bool is_array = false;
  };
  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Value form: builds an nlohmann::json, whose objects keep their members in
// ascending byte order of the keys whatever the order of insertion.
class JsonValueBuilder final : public JsonEmitter {
 public:
  void begin_object() override { open(nlohmann::json::object()); }
  void end_object() override { stack_.pop_back(); }
  void begin_array() override { open(nlohmann::json::array()); }
  void end_array() override { stack_.pop_back(); }
  void key(std::string_view name) override { pending_key_.assign(name); }
  void string(std::string_view value) override;
  void boolean(bool value) override { put(nlohmann::json(value)); }
  void unsigned_integer(std::uint64_t value) override { put(nlohmann::json(value)); }
  void null() override { put(nlohmann::json(nullptr)); }

  nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json& put(nlohmann::json value);
  void open(nlohmann::json empty);

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string pending_key_;
};

}  // namespace kelvaro
