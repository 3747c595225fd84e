/*
 * Checks the streaming JSON reader and its counterpart for parsed values, mainly through the exact
 * wording and position of their errors. Small helpers run one kind of read each and reduce the
 * outcome to a string, "ok" with the value or the error text, so that tables of input and expected
 * output can cover it. The streaming reader is tested on free values, skipping, records and named
 * variants. The last test repeats the variants on values already in memory, whose errors carry no
 * position.
 */
#include "json/reader.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "json/value_reader.h"

namespace kelvaro::json {
namespace {

// Reads any value and prints it through the library, so object keys come out sorted and the
// expected text need not follow the input order.
std::string read_free(std::string_view text) {
  auto result = read_document<nlohmann::json>(text, [](Reader& r) { return r.read_value(); });
  return result ? "ok " + result->dump() : result.error();
}

// read_document has to return something, so the 0 is a dummy and just success or the error counts.
std::string skip(std::string_view text) {
  auto result = read_document<int>(text, [](Reader& r) {
    r.skip_value();
    return 0;
  });
  return result ? "ok" : result.error();
}

struct Case {
  std::string_view text;
  std::string_view expected;
};

// A syntax error points at the offending character, and an unexpected end points at the last one
// read: "[1 2]" fails at the 2 in column 4, and "[1,2" ends at column 4. Columns start again after
// a newline. A repeated key keeps its last value. An integer above the 64-bit range becomes a
// double, and a negative zero keeps its sign only when written as a floating point number.
TEST(JsonReader, FreeValuesAndSyntaxErrorsWithPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "EOF while parsing a value at line 2 column 2"},
      {R"({"b":1,"a":[true,null,-2,1.5,"x\u00e9\ud83d\ude00"],"b":3})",
       "ok {\"a\":[true,null,-2,1.5,\"x\u00e9\U0001F600\"],\"b\":3}"},
      {"18446744073709551616", "ok 1.8446744073709552e+19"},
      {"-0", "ok 0"},
      {"-0.0", "ok -0.0"},
      {"-0e0", "ok -0.0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul!", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"]", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {" [ ] \r\n", "ok []"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_free(c.text), c.expected) << c.text;
}

TEST(JsonReader, RecursionLimitCountsEveryLevelButSkippingHasNone) {
  // Makes depth opening brackets followed by as many closing ones. With 128 of them the error
  // falls on the last opening bracket, in column 128.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(read_free(nested(127)).substr(0, 3), "ok ");
  EXPECT_EQ(read_free(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(skip(nested(500)), "ok");
}

// Skipping does not interpret what it passes over, so a lone surrogate and the huge -1e999 are
// accepted here though a normal read rejects such input. Some messages differ too: "[1,]" gives
// "expected value" instead of "trailing comma".
TEST(JsonReader, SkippingChecksSyntaxOnly) {
  const Case cases[] = {
      {R"({"a":[1,{"b":"\udc00"}],"c":-1e999})", "ok"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[[1]", "EOF while parsing a list at line 1 column 4"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(skip(c.text), c.expected) << c.text;
}

// A two-field record as the settings and envelope readers declare theirs.
struct Pair {
  std::uint64_t count = 7;
  std::optional<std::string> label;
  bool flag = false;
};

// The positions here are the indices handed to the field callback, and also the order of elements
// in the array form, so they must match the branches in read_pair.
constexpr std::array<Field, 3> kPairFields{
    {{"count", Presence::defaulted}, {"label", Presence::optional}, {"flag", Presence::required}}};
constexpr std::array<std::string_view, 3> kColours{"red", "green", "blue"};

std::string read_pair(std::string_view text) {
  auto result = read_document<Pair>(text, [](Reader& r) {
    Pair pair;
    // One flag per field, all false at the start, so its size has to follow the field table.
    std::array<bool, 3> seen{};
    r.read_record(
        "Pair", kPairFields,
        [&](std::size_t i) {
          // 255 is the largest value accepted, and "u8" is the name shown in the error.
          if (i == 0) pair.count = r.read_unsigned(255, "u8");
          if (i == 1) pair.label = r.read_optional_string();
          if (i == 2) pair.flag = r.read_bool();
        },
        seen);
    return pair;
  });
  if (!result) return result.error();
  return "ok " + std::to_string(result->count) + " " + result->label.value_or("-") + " " +
         (result->flag ? "true" : "false");
}

// Unknown keys are skipped with their whole value, and names are case-sensitive, so "Flag" leaves
// flag missing. A null label still counts as present, which makes a second label a duplicate. In
// the array form a defaulted element may be absent but an optional one may not: "[]" takes the
// default for count and then fails at label, hence length 1. A wrong scalar is reported at its
// last character, a wrong sequence just before its bracket, as in column 8 for {"flag":[true]}.
TEST(JsonReader, RecordsInObjectAndArrayForm) {
  const Case cases[] = {
      {R"({"flag":true})", "ok 7 - true"},
      {R"({"zzz":{"deep":[1,2]},"label":null,"flag":false,"count":3})", "ok 3 - false"},
      {R"({"count":1})", "missing field `flag` at line 1 column 11"},
      {R"({"flag":true,"flag":true})", "duplicate field `flag` at line 1 column 19"},
      {"{\"flag\":true,\"flag\" \n :true}", "duplicate field `flag` at line 2 column 1"},
      {R"({"label":null,"label":"x","flag":true})", "duplicate field `label` at line 1 column 21"},
      {R"({"Flag":true})", "missing field `flag` at line 1 column 13"},
      {R"([1,"a",true])", "ok 1 a true"},
      {"[]", "invalid length 1, expected struct Pair with 3 elements at line 1 column 2"},
      {"[1,null]", "invalid length 2, expected struct Pair with 3 elements at line 1 column 8"},
      {"[1,null,true,4]", "trailing characters at line 1 column 14"},
      {"[1,null,true,]", "trailing comma at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Pair at line 1 column 3"},
      {R"({"flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {R"({"flag":[true]})", "invalid type: sequence, expected a boolean at line 1 column 8"},
      {R"({"count":256,"flag":true})",
       "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"count":-1,"flag":true})",
       "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"count":1.5,"flag":true})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 12"},
      {R"({"count":null,"flag":true})", "invalid type: null, expected u8 at line 1 column 13"},
      {R"({"label":5,"flag":true})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pair(c.text), c.expected) << c.text;
}

// The result is the index into the colour table, so "green" gives 1.
std::string read_colour(std::string_view text) {
  auto result =
      read_document<std::size_t>(text, [](Reader& r) { return r.read_unit_variant(kColours); });
  return result ? "ok " + std::to_string(*result) : result.error();
}

// The map form must hold a single key with a null value. After {"blue":null the reader wants the
// closing brace, so a second entry fails at column 12, before the comma.
TEST(JsonReader, UnitVariantsAsStringOrSingleKeyMap) {
  const Case cases[] = {
      {R"("green")", "ok 1"},
      {R"({"blue":null})", "ok 2"},
      {R"("Green")",
       "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 7"},
      {R"({"blue":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"blue":null,"red":null})", "expected value at line 1 column 12"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({5:null})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(3)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_colour(c.text), c.expected) << c.text;
}

TEST(JsonValueReader, DescriptionsAndVariants) {
  const std::array<std::string_view, 2> names{"mock", "native"};
  const auto variant = [&](const nlohmann::json& v) {
    // Wraps the value reader so that a failure comes back as a result with an error text, like
    // read_document does for text.
    return read_from_value<std::size_t>([&] { return value_unit_variant(v, names); });
  };
  EXPECT_EQ(*variant("native"), 1u);
  EXPECT_EQ(*variant(nlohmann::json{{"mock", nullptr}}), 0u);
  EXPECT_EQ(variant(5).error(), "invalid type: integer `5`, expected string or map");
  // No key and two keys give the same message, since both break the rule of a single key.
  EXPECT_EQ(variant(nlohmann::json::object()).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(variant(nlohmann::json{{"mock", nullptr}, {"native", nullptr}}).error(),
            "invalid value: map, expected map with a single key");
  // Two names are joined by "or", while the longer colour list above is introduced with "one of".
  EXPECT_EQ(variant("Native").error(), "unknown variant `Native`, expected `mock` or `native`");

  EXPECT_EQ(describe(nlohmann::json(-3)), "integer `-3`");
  // The fraction is kept, so a floating point 2.0 cannot be mistaken for an integer in a message.
  EXPECT_EQ(describe(nlohmann::json(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe(nlohmann::json("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(describe(nlohmann::json::array()), "sequence");
}

}  // namespace
}  // namespace kelvaro::json
