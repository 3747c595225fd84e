#include "url/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace kelvaro {
namespace {

nlohmann::json load_cases() {
  std::ifstream in(KELVARO_URL_CASES);
  return nlohmann::json::parse(in);
}

std::string port_text(const Url& url) { return url.port() ? std::to_string(*url.port()) : ""; }

// Every row was produced by a conforming parser (see make_cases.js).
TEST(UrlCases, MatchReferenceParser) {
  const auto cases = load_cases();
  ASSERT_GT(cases.size(), 100u);
  for (const auto& row : cases) {
    const std::string input = row.at("input");
    SCOPED_TRACE(nlohmann::json(input).dump());
    auto url = parse_url(input);
    if (!row.at("ok").get<bool>()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), row.at("href").get<std::string>());
    EXPECT_EQ(url->scheme(), row.at("scheme").get<std::string>());
    EXPECT_EQ(url->host().value_or(""), row.at("host").get<std::string>());
    EXPECT_EQ(port_text(*url), row.at("port").get<std::string>());
    EXPECT_EQ(url->path(), row.at("path").get<std::string>());
  }
}

// A serialised URL parses back to itself.
TEST(UrlCases, SerialisationIsStable) {
  for (const auto& row : load_cases()) {
    if (!row.at("ok").get<bool>()) continue;
    const std::string href = row.at("href");
    SCOPED_TRACE(nlohmann::json(href).dump());
    auto again = parse_url(href);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), href);
  }
}

// The bidi rule holds: a label that starts left-to-right may not hold a
// right-to-left letter. (node's URL accepts this one, so it is not in the table.)
TEST(Url, HostLabelsFollowTheBidiRule) {
  EXPECT_FALSE(parse_url("http://a\u05d0.com/").has_value());
  EXPECT_FALSE(parse_url("http://\u05d0a.com/").has_value());
  auto hebrew = parse_url("http://\u05d0\u05d1.com/");
  ASSERT_TRUE(hebrew.has_value());
  EXPECT_EQ(hebrew->host(), "xn--4dbc.com");
}

TEST(Url, ComponentsOfASpecialUrl) {
  auto url = parse_url("HTTPS://User:Pw@Example.COM:8443/a/../b?q=1#top");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pw");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/b");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_FALSE(url->has_opaque_path());
}

TEST(Url, AbsentAndEmptyComponentsDiffer) {
  auto opaque = parse_url("mailto:a@b");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->is_special());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_EQ(opaque->query(), std::nullopt);
  EXPECT_EQ(opaque->fragment(), std::nullopt);

  auto file = parse_url("file:///x?#");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->host(), "");
  EXPECT_EQ(file->query(), "");
  EXPECT_EQ(file->fragment(), "");
  EXPECT_EQ(file->href(), "file:///x?#");

  auto defaulted = parse_url("http://h:80");
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->port(), std::nullopt);
}

// A final ".." leaves an empty last segment, for non-special URLs too, and
// only a bare drive letter ("C:") survives it in file URLs. The reference
// parser behind the case table differs on both, so these stay out of it.
TEST(Url, FinalDoubleDotKeepsEmptySegment) {
  const std::pair<const char*, const char*> cases[] = {
      {"foo:/..", "foo:/"},
      {"foo://h/..", "foo://h/"},
      {"foo:///%2E%2e?q", "foo:///?q"},
      {"file:///C:x/..", "file:///"},
  };
  for (const auto& [input, href] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->href(), href) << input;
  }
}

TEST(Url, InvalidUtf8IsReplacedNotPassedThrough) {
  auto url = parse_url("http://example.com/\xff?\xc3#\x80");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://example.com/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(parse_url("http://ex\xff"
                         "ample.com/")
                   .has_value());
}

TEST(Url, LongInputs) {
  const std::string segments(20000, 'a');
  auto url = parse_url("http://example.com/" + segments + "/../b");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path(), "/b");

  std::string dots = "http://example.com";
  for (int i = 0; i < 5000; ++i) dots += "/..";
  url = parse_url(dots);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "http://example.com/");

  EXPECT_FALSE(parse_url("http://1." + std::string(5000, '9') + "/").has_value());
  EXPECT_FALSE(parse_url(std::string(5000, '\x01')).has_value());
}

}  // namespace
}  // namespace kelvaro
