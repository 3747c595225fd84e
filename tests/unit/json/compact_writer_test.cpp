/*
 * Compares the compact JSON writer with the JSON library's own output for a set of awkward values,
 * so that either can stand in for the other.
 */
#include <gtest/gtest.h>

#include <limits>

#include "json/compact_writer.h"

namespace kelvaro::json {
namespace {

// An indent of -1 gives one line, false keeps non-ASCII text unescaped, and the replace handler
// turns invalid UTF-8 into U+FFFD where the default would throw.
std::string library_form(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(CompactWriter, WritesExactlyWhatTheLibraryWrites) {
  const nlohmann::json cases[] = {
      nullptr,
      true,
      false,
      0,
      -42,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.5,
      -0.0,
      1e300,
      0.1,
      "",
      "plain text with spaces / slashes",
      "quote \" and backslash \\",
      "controls \b\f\n\r\t \x01 \x1f and del \x7f",
      "non-ASCII \xC3\xA9 \xF0\x9F\x98\x80",
      "invalid \xFF\xFE bytes \xC3",
      nlohmann::json::array(),
      nlohmann::json::object(),
      nlohmann::json::array({1, "two", nullptr, 3.25, nlohmann::json::array({false})}),
      {{"zeta", 1}, {"alpha", {{"nested", "x\ny"}}}, {"k\xC3\xA9y", nlohmann::json::array()}},
  };
  for (const auto& value : cases) {
    EXPECT_EQ(compact_text(value), library_form(value)) << library_form(value);
  }
}

}  // namespace
}  // namespace kelvaro::json
