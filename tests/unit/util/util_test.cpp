#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include <unistd.h>

#include "util/digest.h"
#include "util/env.h"
#include "util/guarded.h"
#include "util/random.h"
#include "util/text.h"

namespace kelvaro {
namespace {

TEST(Guarded, WriterThatThrowsPoisonsTheCell) {
  Guarded<int> cell(1);
  EXPECT_THROW(
      {
        auto g = cell.write();
        **g = 2;
        throw std::runtime_error("fail while holding");
      },
      std::runtime_error);
  EXPECT_TRUE(cell.poisoned());
  EXPECT_FALSE(cell.read().has_value());
  EXPECT_FALSE(cell.write().has_value());
}

TEST(Guarded, NormalUseKeepsTheCellHealthy) {
  Guarded<std::string> cell("a");
  { **cell.write() += "b"; }
  EXPECT_EQ(**cell.read(), "ab");
  EXPECT_FALSE(cell.poisoned());
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\u3000\u00a0x\u2029"), "x");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_TRUE(is_blank(" \u2003 "));
  EXPECT_EQ(ascii_lower("AbÇ"), "abÇ");
}

TEST(Text, NumbersUseShortestFormWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {12, "12"}, {-3.5, "-3.5"}, {0, "0"}, {-0.0, "-0"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"},
      {1e23, "100000000000000000000000"}, {-2.5e-10, "-0.00000000025"}, {123456.789, "123456.789"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_number(value), text) << value;
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xED\xA0\x80"), "a\uFFFDb\uFFFD\uFFFD\uFFFD");
}

TEST(Digest, Sha256AndConstantTimeCompare) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

class CountingRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }
  std::uint8_t next_ = 0;
};

TEST(Random, UuidsCarryVersionAndVariant) {
  CountingRandom fixed;
  EXPECT_EQ(uuid_v4_hyphenated(fixed), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  const std::string simple = uuid_v4_simple(*system_random());
  ASSERT_EQ(simple.size(), 32u);
  EXPECT_EQ(simple[12], '4');
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(random_below(*system_random(), 10));
  EXPECT_EQ(seen.size(), 10u);
}

TEST(Environment, HostNameVariableFallsBackToTheSystemHostName) {
  ::unsetenv("HOSTNAME");
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ProcessEnvironment().get("HOSTNAME"), std::string(host));
  ::setenv("HOSTNAME", "Desk", 1);
  EXPECT_EQ(ProcessEnvironment().get("HOSTNAME"), "Desk");
  ::unsetenv("HOSTNAME");
  EXPECT_FALSE(ProcessEnvironment().get("KELVARO_SURELY_UNSET_VARIABLE").has_value());
}

}  // namespace
}  // namespace kelvaro
