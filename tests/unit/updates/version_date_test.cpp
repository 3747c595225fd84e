/*
 * Checks the ordering and parsing of semantic versions, and the parsing and printing of release
 * dates, from tables of literal cases. Version texts expected to be valid go through a helper that
 * reports a parse failure and carries on, while texts that must be refused go straight to the
 * parsers. Each accepted date is parsed and then formatted, so its expected string covers both
 * steps.
 */
#include <gtest/gtest.h>

#include "updates/release_date.h"
#include "updates/version.h"

namespace kelvaro {
namespace {

// EXPECT is used because gtest's ASSERT macros cannot return from a function with a result. A text
// that fails to parse is reported and then compared as a default version.
SemanticVersion v(const char* text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemanticVersion{});
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each row: older, newer.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.1.2", "0.1.3"},          {"0.1.2", "0.2.0"},          {"0.1.2", "1.0.0"},
      {"0.1.9", "0.1.10"},         {"0.1.3-beta", "0.1.3"},     {"0.1.3-alpha", "0.1.3-alpha.1"},
      {"0.1.3-alpha.1", "0.1.3-alpha.beta"}, {"0.1.3-beta.2", "0.1.3-beta.11"},
      {"0.1.3-1", "0.1.3-a"},      {"0.1.2", "0.1.3-rc.1"},
  };
  // Numeric parts compare as numbers, so beta.2 comes before beta.11 although text order would
  // reverse them.
  for (const auto& [older, newer] : ascending) {
    EXPECT_LT(v(older), v(newer)) << older << " < " << newer;
    EXPECT_GT(v(newer), v(older)) << newer << " > " << older;
  }
  EXPECT_TRUE(std::is_eq(v("0.1.2+build.7") <=> v("0.1.2")));
  EXPECT_EQ(v("10.0.3-beta.1+build.5"), (SemanticVersion{10, 0, 3, "beta.1", "build.5"}));
  EXPECT_FALSE(v("0.1.2") > v("0.1.2"));
  EXPECT_FALSE(v("0.1.2-rc.1") > v("0.1.2"));
}

TEST(SemanticVersion, RefusesWhatIsNotOne) {
  // The last text has a twenty-digit major number, more than 64 bits can hold.
  for (const char* text : {"", "0.1", "0.1.2.3", "v0.1.3", "01.1.3", "0.1.3-", "0.1.3-01", "0.1.3+", "0.1.x",
                           "0.1.3-a..b", " 0.1.3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << text;
  }
}

TEST(ReleaseDate, FormatsAsTheCheckReportsIt) {
  // The hour loses its leading zero and the fraction its trailing ones, but one fraction digit
  // always stays: .250000000 prints as .25 and no fraction as .0.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-07T09:05:00Z", "2025-03-07 9:05:00.0 +00:00:00"},
      {"2025-03-07T09:05:00.25Z", "2025-03-07 9:05:00.25 +00:00:00"},
      {"2025-03-07T09:05:00.250000000Z", "2025-03-07 9:05:00.25 +00:00:00"},
      {"2025-12-31T23:59:59.123456789+05:30", "2025-12-31 23:59:59.123456789 +05:30:00"},
      {"2024-02-29t00:00:01.5-08:00", "2024-02-29 0:00:01.5 -08:00:00"},
      {"2025-03-07 09:05:00-00:00", "2025-03-07 9:05:00.0 +00:00:00"},
  };
  for (const auto& [text, shown] : cases) {
    const auto date = parse_rfc3339(text);
    ASSERT_TRUE(date) << text;
    EXPECT_EQ(format_release_date(*date), shown) << text;
  }
}

TEST(ReleaseDate, RefusesMalformedAndImpossibleDates) {
  // 2025 is not a leap year, so its 29 February is refused, while 2024-02-29 is accepted above.
  for (const char* text : {"2025-03-07", "2025-03-07T09:05:00", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                           "2025-03-07T24:00:00Z", "2025-03-07T09:05:00.Z", "2025-03-07T09:05:00.1234567890Z",
                           "2025-03-07T09:05:00+0100", "2025-03-07T09:05:00Z ", "25-03-07T09:05:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace kelvaro
