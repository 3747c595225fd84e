/*
 * Checks the small utilities: the guarded cell, text handling, console output, digests, random
 * identifiers and the environment. Most tests compare results with literal tables, while the
 * console test sends the process's own output streams through a pipe. That test and the
 * environment test change state of the whole process, namely its standard descriptors and the
 * HOSTNAME variable.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/random/system_random.h"
#include "util/console.h"
#include "util/digest.h"
#include "util/env.h"
#include "util/guarded.h"
#include "util/random.h"
#include "util/text.h"

namespace kelvaro {
namespace {

TEST(Guarded, WriterThatThrowsPoisonsTheCell) {
  Guarded<int> cell(1);
  // The guard is destroyed while the exception unwinds, and that is what poisons the cell. The
  // half-finished value 2 can then no longer be reached through read or write.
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
  // Only ASCII letters change; the two bytes of Ç pass through as they are.
  EXPECT_EQ(ascii_lower("AbÇ"), "abÇ");
}

// The digits are the fewest that read back as the same double. The double nearest to 1e23 is
// really 99999999999999991611392, yet it prints as a 1 and 23 zeros.
TEST(Text, NumbersUseShortestFormWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {12, "12"}, {-3.5, "-3.5"}, {0, "0"}, {-0.0, "-0"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"},
      {1e23, "100000000000000000000000"}, {-2.5e-10, "-0.00000000025"}, {123456.789, "123456.789"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_number(value), text) << value;
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(to_valid_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // ED A0 80 would encode a surrogate, which UTF-8 forbids, so each of its three bytes is replaced
  // by itself. The literal is split after \xFF because the b would otherwise be read as another
  // hex digit.
  EXPECT_EQ(to_valid_utf8("a\xFF" "b\xED\xA0\x80"), "a\uFFFDb\uFFFD\uFFFD\uFFFD");
}

// Page paths, URL hosts and JSON escapes all read their hex digits here.
TEST(Text, PercentDecodingTakesOnlyAPercentWithTwoHexDigits) {
  // The row with a NUL gives its length, 5, since a string built from a plain literal would end at
  // the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"%41%62%7e%7E", "Ab~~"},
      {"a%2fb%2F", "a/b/"},
      {"%C3%A9 %00!", std::string("\xC3\xA9 \0!", 5)},
      {"%FF", "\xFF"},
      {"%", "%"},
      {"x%4", "x%4"},            // one digit left at the end
      {"%4%41", "%4A"},          // a short one, then a whole one
      {"%zz%g1%1g", "%zz%g1%1g"},
      {"%%41", "%A"},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // These characters sit just outside the digit and letter ranges, where an off-by-one comparison
  // would show; the last two values lie outside ASCII.
  for (const int other : std::initializer_list<int>{'g', 'G', '/', ':', '@', '`', -1, 0xC3}) {
    EXPECT_EQ(hex_digit_value(other), -1) << other;
  }
}

TEST(Text, LogValuesCannotBreakTheLineAndAreBounded) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"device-1 Pixel 8", "device-1 Pixel 8"},
      {"x\n[kelvaro][auth] Accepted auth", "x\\n[kelvaro][auth] Accepted auth"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      // C1 controls (NEL, CSI) and the Unicode line and paragraph separators.
      {"a\u0085b\u009b1m\u2028\u2029", "a\\u0085b\\u009b1m\\u2028\\u2029"},
      {"caf\u00e9 \u65e5\u672c \U0001F600 back\\slash", "caf\u00e9 \u65e5\u672c \U0001F600 back\\slash"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_value(c.in), c.out) << c.in;

  EXPECT_EQ(log_value(std::string(kLogValueLimit, 'a')), std::string(kLogValueLimit, 'a'));
  // The number after the ellipsis counts the input bytes left out.
  EXPECT_EQ(log_value(std::string(4 * 1024 * 1024, 'a')),
            std::string(kLogValueLimit, 'a') + "\u2026(+" + std::to_string(4 * 1024 * 1024 - kLogValueLimit) +
                " bytes)");
  // The cut never splits a character: "é" is two bytes.
  EXPECT_EQ(log_value("ab\u00e9", 3), "ab\u2026(+2 bytes)");
  // The limit applies to input bytes, not to the longer escaped output: four newlines are kept as
  // eight characters and six are counted as dropped.
  EXPECT_EQ(log_value(std::string(10, '\n'), 4), "\\n\\n\\n\\n\u2026(+6 bytes)");
}

// Both console streams point into one pipe, as when the agent's output is
// redirected; threads write lines far longer than the pipe's atomic size.
TEST(Console, LongLinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);

  std::string received;
  // The pipe must be drained while the writers run. They send 6 * 20 * 70001 bytes, far more than
  // a pipe holds, and would block for ever if reading began after they were joined.
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) return;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  constexpr int kThreads = 6;
  constexpr int kLines = 20;
  constexpr std::size_t kLength = 70000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string line = std::string(kLength, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i)
        write_console(t % 2 == 0 ? ConsoleStream::out : ConsoleStream::err, line);
    });
  }
  for (auto& writer : writers) writer.join();
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  // Putting the saved descriptors back closed the last write ends of the pipe, so read returns 0
  // and the reader finishes. Joining it before that would hang.
  reader.join();
  ::close(fds[0]);

  // This has to be an ASSERT: the loop below takes a full line at each offset and would run past
  // the end if bytes were missing.
  ASSERT_EQ(received.size(), kThreads * kLines * (kLength + 1));
  std::size_t torn = 0;
  for (std::size_t at = 0; at < received.size(); at += kLength + 1) {
    const std::string_view line(received.data() + at, kLength + 1);
    // A whole line repeats one letter, so the first character that differs from its front is the
    // newline at index kLength. A mix of two writers puts another letter earlier.
    if (line.back() != '\n' || line.find_first_not_of(line.front()) != kLength) ++torn;
  }
  EXPECT_EQ(torn, 0U);
}

TEST(Digest, Sha256AndConstantTimeCompare) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
}

// Gives the bytes 0, 1, 2 and so on, continuing across calls, so that the identifier made from
// them is known in advance.
class CountingRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }
  std::uint8_t next_ = 0;
};

TEST(Random, UuidsCarryVersionAndVariant) {
  CountingRandom fixed;
  // Byte 6 turns from 06 into 46 for version 4, and byte 8 from 08 into 88 for the variant bits;
  // the other bytes stay as supplied.
  EXPECT_EQ(uuid_v4_hyphenated(fixed), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  const std::string simple = uuid_v4_simple(*system_random());
  ASSERT_EQ(simple.size(), 32u);
  // Without hyphens the version digit follows six whole bytes, which are twelve hex digits.
  EXPECT_EQ(simple[12], '4');
  std::set<std::uint32_t> seen;
  // With even draws, the chance that 200 of them miss one of the ten values is below one in a
  // hundred million.
  for (int i = 0; i < 200; ++i) seen.insert(random_below(*system_random(), 10));
  EXPECT_EQ(seen.size(), 10u);
}

TEST(Environment, HostNameVariableFallsBackToTheSystemHostName) {
  ::unsetenv("HOSTNAME");
  // The zeroed buffer and the size reduced by one keep the name terminated even if gethostname
  // fills all it is given.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ProcessEnvironment().get("HOSTNAME"), std::string(host));
  ::setenv("HOSTNAME", "Desk", 1);
  EXPECT_EQ(ProcessEnvironment().get("HOSTNAME"), "Desk");
  ::unsetenv("HOSTNAME");
  // The fallback belongs to HOSTNAME; another unset variable yields no value.
  EXPECT_FALSE(ProcessEnvironment().get("KELVARO_SURELY_UNSET_VARIABLE").has_value());
}

}  // namespace
}  // namespace kelvaro
