/*
 * Checks two receivers of the same stream of JSON events. JsonTextWriter writes members in the
 * order of the calls, compact or indented, while JsonValueBuilder collects them into an
 * nlohmann::json value that prints its keys sorted. write_sample() feeds both, so their expected
 * texts can be compared directly. The string escaper and the autostart writer are tested on their
 * own; both append to a string the caller owns.
 */
#include "diagnostics/json_forms.h"

#include <limits>

#include <gtest/gtest.h>

#include "diagnostics/autostart_status.h"

namespace kelvaro {
namespace {

std::string as_json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonString, EscapesExactlyTheControlsQuoteAndBackslash) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"a\tb\nc\"d\\e\x01", R"("a\tb\nc\"d\\e\u0001")"},
      {"\b\f\r\x1f", R"("\b\f\r\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      // Solidus, DEL and non-ASCII text stay as they are.
      {"caf\xc3\xa9 a/b \x7f", "\"caf\xc3\xa9 a/b \x7f\""},
      // A stray byte is replaced instead of making the text unwritable.
      {"bad\xff byte", "\"bad\xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(as_json_string(c.input), c.expected) << c.input;
}

// Writes one record that exercises nesting, empty and non-empty arrays, nulls
// and the number forms.
void write_sample(JsonEmitter& out) {
  // The names are deliberately not in alphabetical order, here and in the nested object, so call
  // order and sorted order give different texts. Inside an object, key() must come before an array
  // or object is opened.
  out.begin_object();
  out.member("name", "x");
  // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so a
  // conversion on the way would change the digits.
  out.member("max", std::numeric_limits<std::uint64_t>::max());
  // An absent optional is written as null; the member is not left out.
  out.member("none", std::optional<std::string>{});
  out.member("empty", std::vector<std::string>{});
  out.key("list");
  out.begin_array();
  out.begin_object();
  out.member("port", std::uint64_t{8711});
  out.member("b", true);
  out.end_object();
  out.end_array();
  out.key("inner");
  out.begin_object();
  out.member("tags", std::vector<std::string>{"a", "b"});
  out.end_object();
  out.end_object();
}

TEST(JsonTextWriter, CompactHasNoWhiteSpace) {
  JsonTextWriter writer(JsonTextWriter::Style::compact);
  write_sample(writer);
  EXPECT_EQ(writer.text(), R"({"name":"x","max":18446744073709551615,"none":null,"empty":[],)"
                           R"("list":[{"port":8711,"b":true}],"inner":{"tags":["a","b"]}})");
}

TEST(JsonTextWriter, PrettyIndentsByTwoBlanksPerLevel) {
  JsonTextWriter writer(JsonTextWriter::Style::pretty);
  write_sample(writer);
  // An empty array stays on its line as [], while a filled one gives each element its own line one
  // level deeper. No newline follows the last brace.
  EXPECT_EQ(writer.text(),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"max\": 18446744073709551615,\n"
            "  \"none\": null,\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"port\": 8711,\n"
            "      \"b\": true\n"
            "    }\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"tags\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonValueBuilder, SortsKeysByteWiseAtEveryDepthAndKeepsArrayOrder) {
  JsonValueBuilder builder;
  write_sample(builder);
  const nlohmann::json value = builder.take();
  // Sorting reaches into the array's object, where "b" now precedes "port" although it was emitted
  // after it. The array elements "a" and "b" keep their places.
  EXPECT_EQ(value.dump(),
            R"({"empty":[],"inner":{"tags":["a","b"]},"list":[{"b":true,"port":8711}],)"
            R"("max":18446744073709551615,"name":"x","none":null})");

  JsonValueBuilder upper;
  upper.begin_object();
  // Upper-case letters sort before lower-case ones: after "auto", U (0x55) comes before s (0x73),
  // so autoUpdateEnabled is first. "port" precedes "portConflict" because a prefix sorts before
  // the longer key.
  upper.member("autostartEnabled", true);
  upper.member("autoUpdateEnabled", false);
  upper.member("port", std::uint64_t{1});
  upper.member("portConflict", false);
  upper.member("port", std::uint64_t{2});  // a repeated key replaces the earlier value
  upper.end_object();
  EXPECT_EQ(upper.take().dump(),
            R"({"autoUpdateEnabled":false,"autostartEnabled":true,"port":2,"portConflict":false})");
}

TEST(JsonValueBuilder, ReplacesInvalidUtf8SoTheValueCanBeWritten) {
  JsonValueBuilder builder;
  builder.begin_object();
  // 0xc3 announces a two-byte character, but "(" cannot continue it. Only the lead byte is
  // replaced and the bracket survives; left as it was, dump() would throw on the invalid text.
  builder.member("message", "x\xc3(");
  builder.end_object();
  EXPECT_EQ(builder.take().dump(), "{\"message\":\"x\xef\xbf\xbd(\"}");
}

TEST(AutostartStatus, CompactMemberWriterWritesNullForAnAbsentError) {
  // The writer appends just the key and its object, so the enclosing braces and the comma between
  // members are up to the caller.
  std::string out = "{";
  write_autostart_status_compact(out, "autostart", AutostartStatus{true, std::nullopt});
  out += ",";
  // The quotes inside the message must come out escaped, since this text is built without the JSON
  // library.
  write_autostart_status_compact(out, "autostartStatus",
                                 AutostartStatus{false, "entry \"x\" unreadable"});
  out += "}";
  EXPECT_EQ(out, R"({"autostart":{"enabled":true,"errorMessage":null},)"
                 R"("autostartStatus":{"enabled":false,"errorMessage":"entry \"x\" unreadable"}})");
}

}  // namespace
}  // namespace kelvaro
