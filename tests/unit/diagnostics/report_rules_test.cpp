/*
 * Checks the rules that prepare diagnostics: picking error codes and latest errors from the log,
 * masking user names and secrets, and deciding build channel and launch mode. Logs are passed
 * oldest first and searched for the newest match. Rules that depend on the environment receive a
 * MapEnvironment, so the real HOME or channel variable has no influence. The scrubber tests at the
 * end cover secrets given by the caller as well as text that merely looks like a token.
 */
#include "diagnostics/report_rules.h"

#include <gtest/gtest.h>

#include "util/env.h"

namespace kelvaro {
namespace {

// Severity is derived from the level, so the two cannot disagree in a test entry.
LogEntry entry(LogCategory category, LogLevel level, std::string message) {
  LogEntry e;
  e.category = category;
  e.level = level;
  e.severity = severity_of(level);
  e.message = std::move(message);
  return e;
}

LogEntry warning(std::string message) {
  return entry(LogCategory::websocket, LogLevel::warn, std::move(message));
}

TEST(TokenWords, AreRewrittenWhereverTheyStand) {
  // This is a plain substring replacement: "authTokenHash" changes too, and two adjacent copies
  // are both rewritten. The next check shows that case must match exactly.
  EXPECT_EQ(rewrite_token_words("authToken=1 pairingToken=2 authTokenHash authTokenauthToken"),
            "auth_token=1 pairing_token=2 auth_tokenHash auth_tokenauth_token");
  EXPECT_EQ(rewrite_token_words("AuthToken authtoken pairingtoken"),
            "AuthToken authtoken pairingtoken");
  EXPECT_EQ(rewrite_token_words(""), "");
}

TEST(ErrorCode, IsTheFirstNonEmptyTokenAfterReasonValidationOrCode) {
  struct Case {
    std::string message;
    std::optional<std::string> code;
  };
  // A value is trimmed at both ends to code characters, and an empty result passes the search on:
  // "reason=." leaves nothing, so later_word is taken. A full stop also ends a code, so
  // "dotted.code" gives "dotted". In the "Reason=upper" row the capital letter prevents a match
  // and "code=" has no value, so there is no code.
  const Case cases[] = {
      {"Rejected command id=1 type=ping validation=missing_auth_token", "missing_auth_token"},
      {"Pair request rejected code=expired_pairing_token token=abcd...wxyz",
       "expired_pairing_token"},
      {"Failed reason=. then code=later_word", "later_word"},
      {"Failed reason='quoted_code', more", "quoted_code"},
      {"Failed validation=two-words next", "two-words"},
      {"Failed reason=--- validation=--- code=fallback", "fallback"},
      {"reason=first validation=second code=third", "first"},
      {"reason=a\xe2\x80\x83tail", "a"},  // stops at non-ASCII white space (EM SPACE)
      {"reason=dotted.code", "dotted"},
      {"Reason=upper code= ", std::nullopt},
      {"no needle here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_in_message(c.message), c.code) << c.message;
  // Underscores may stand at the ends of a code. Hyphens are kept only between other characters,
  // so "-.-" shrinks to nothing.
  EXPECT_EQ(trim_to_code_chars("\"_x-y_\"!"), "_x-y_");
  EXPECT_EQ(trim_to_code_chars("-.-"), "");
}

TEST(ErrorCodes, TenNewestDistinctCodesFromWarningsAndErrorsOnly) {
  std::vector<LogEntry> log;
  // Twelve distinct codes go in and the limit is ten, so the two oldest, code_1 and code_2, drop
  // out.
  for (int i = 1; i <= 12; ++i)
    log.push_back(warning("Rejected command id=x type=ping reason=code_" + std::to_string(i)));
  auto codes = latest_command_error_codes(log);
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(codes.front(), "code_12");
  EXPECT_EQ(codes.back(), "code_3");

  // Read from the newest end, the info entry is skipped, "dup" is taken, then "other", and the
  // older "dup" is ignored. Placing a code by its oldest occurrence would put "other" first. The
  // pairing entry shows that the category does not matter.
  log = {warning("reason=dup"), entry(LogCategory::pairing, LogLevel::error, "code=other"),
         warning("reason=dup"), entry(LogCategory::websocket, LogLevel::info, "reason=info_only")};
  EXPECT_EQ(latest_command_error_codes(log), (std::vector<std::string>{"dup", "other"}));
  EXPECT_TRUE(latest_command_error_codes({}).empty());
}

TEST(LatestError, IsTheNewestNonInfoEntryOfItsCategory) {
  const std::vector<LogEntry> log = {
      entry(LogCategory::pairing, LogLevel::warn, "Pairing failed pairingToken=abc"),
      entry(LogCategory::pairing, LogLevel::info, "Pairing session rotated."),
      entry(LogCategory::adapter, LogLevel::error, "adapter broke"),
  };
  // The newer pairing entry is only informational, so the warning before it is chosen. Its token
  // word is rewritten on the way out.
  EXPECT_EQ(latest_error_message(log, LogCategory::pairing), "Pairing failed pairing_token=abc");
  EXPECT_EQ(latest_error_message(log, LogCategory::discovery), std::nullopt);
}

TEST(TxtRecords, OnlyTheFiveSecretKeysAreDropped) {
  struct Txt {
    std::string key;
    std::string value;
  };
  std::vector<Txt> records = {{"app", "kelvaro"},     {"token", "secret"}, {"Tokenx", "kept"},
                              {"deviceId", "d"},      {"authToken", "a"},  {"pairingToken", "p"},
                              {"authTokenHash", "h"}, {"pairing", "token"}};
  // Works in place and keeps the order of the rest. Keys must match exactly, so "Tokenx" stays,
  // and values are not examined, so the record "pairing" with the value "token" stays as well.
  drop_sensitive_txt_records(records);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].key, "app");
  EXPECT_EQ(records[1].key, "Tokenx");
  EXPECT_EQ(records[2].key, "pairing");
}

TEST(HomeMask, MasksTheUserNameOnlyUnderHome) {
  struct Case {
    std::optional<std::string> home;
    std::string path;
    std::string expected;
  };
  // The last name in HOME is cut to its first character plus ***, and only if HOME matches whole
  // path components: /home/dem does not cover /home/demo. The two-byte é is kept whole, while an
  // invalid first byte leaves just ***. With HOME "/" there is no name, so ~ is put in front. The
  // \xff literals are split because "bad" consists of hex digits and would be read as part of the
  // escape.
  const Case cases[] = {
      {std::nullopt, "/home/demo/.local/share/Kelvaro", "/home/demo/.local/share/Kelvaro"},
      {"/home/demo", "/home/demo/.local/share/Kelvaro", "/home/d***/.local/share/Kelvaro"},
      {"/home/demo/", "/home/demo/.local/share/Kelvaro/desktop_settings.json",
       "/home/d***/.local/share/Kelvaro/desktop_settings.json"},
      {"/home/dem", "/home/demo/.local/share/Kelvaro", "/home/demo/.local/share/Kelvaro"},
      {"/home/other", "/tmp/Kelvaro", "/tmp/Kelvaro"},
      {"/home/\xc3\xa9lise", "/home/\xc3\xa9lise/Kelvaro", "/home/\xc3\xa9***/Kelvaro"},
      {"/home/\xff"
       "bad",
       "/home/\xff"
       "bad/Kelvaro",
       "/home/***/Kelvaro"},
      {"/", "/root-data/Kelvaro", "~/root-data/Kelvaro"},
      // "." past the start is no component; a HOME ending in ".." has no name to show.
      {"/home/demo/.", "/home/demo/Kelvaro", "/home/d***/Kelvaro"},
      {"/home/demo/..", "/home/demo/../Kelvaro", "/home/demo/***/Kelvaro"},
  };
  for (const auto& c : cases) {
    MapEnvironment env;
    // Leaving the variable unset is a case of its own: the path then comes back unchanged.
    if (c.home) env.set("HOME", *c.home);
    EXPECT_EQ(mask_home_user_in_path(c.path, env), c.expected) << c.path;
  }
}

TEST(BuildChannel, AcceptsOnlyTheThreeExactWords) {
  // Surrounding white space is removed before comparing, so "  release\t" counts. Anything else,
  // whether unset, blank, in another case, unknown or not valid UTF-8, falls back to "internal".
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "internal"}, {"  release\t", "release"}, {"dev", "dev"},
      {"internal", "internal"},   {"Release", "internal"},    {"   ", "internal"},
      {"beta", "internal"},       {"rel\xffse", "internal"},
  };
  for (const auto& [value, expected] : cases) {
    MapEnvironment env;
    if (value) env.set("KELVARO_BUILD_CHANNEL", *value);
    EXPECT_EQ(build_channel(env), expected) << value.value_or("<unset>");
  }
}

TEST(LaunchMode, TheSettingOrTheExactArgumentStartsHidden) {
  EXPECT_EQ(launch_mode(true, {"kelvaro"}), "start_hidden");
  EXPECT_EQ(launch_mode(false, {"kelvaro", "--start-hidden"}), "start_hidden");
  // Neither another case nor an added "=1" counts as the argument.
  EXPECT_EQ(launch_mode(false, {"kelvaro", "--START-HIDDEN", "--start-hidden=1"}), "normal");
  EXPECT_EQ(launch_mode(false, {}), "normal");
  // These are the real arguments of the test process, so only their presence can be checked.
  EXPECT_FALSE(process_arguments().empty());
}

}  // namespace
}  // namespace kelvaro

namespace kelvaro {
namespace {

TEST(SecretScrubber, MasksKnownSecretsAndTokenShapedHexRuns) {
  // 32 hex digits, the shortest run masked here by shape alone; the 64-digit digest below is
  // masked too, and neither is handed to the scrubber.
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string digest(64, 'e');
  const SecretScrubber scrubber({"dev-token", "482913", ""});
  struct Case {
    std::string input;
    std::string expected;
  };
  // Long secrets keep their first and last four characters, so "dev-token" becomes "dev-...oken";
  // short ones become ****. A run of 31 hex digits stays, and so does the device id, whose hyphens
  // break it into runs of at most 12.
  const Case cases[] = {
      {"code 482913 entered", "code **** entered"},
      {"code=482913,", "code=****,"},
      {"at 1482913 and 4829130", "at 1482913 and 4829130"},  // only as a whole word
      {"token=dev-token.", "token=dev-...oken."},
      {"auth " + token + " hash " + digest, "auth 0123...cdef hash eeee...eeee"},
      {"id 0123456789abcdef0123456789abcde", "id 0123456789abcdef0123456789abcde"},  // 31 digits
      {"device 3f2c1a7e-9b1d-4c2e-8f3a-1b2c3d4e5f60",
       "device 3f2c1a7e-9b1d-4c2e-8f3a-1b2c3d4e5f60"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubber.scrub(c.input), c.expected) << c.input;
  EXPECT_EQ(mask_secret("short"), "****");

  // A secret counts only as a whole token: a full stop between two word
  // characters joins them ("0.1.2"), one that ends a sentence does not.
  const SecretScrubber short_token({"1"});
  EXPECT_EQ(short_token.scrub("agent 0.1.2 on 10.1.0.1 uses token 1."),
            "agent 0.1.2 on 10.1.0.1 uses token ****.");
  // An equals sign, a comma, a blank and the end of the text all bound a token, so both
  // occurrences are masked.
  EXPECT_EQ(short_token.scrub("token=1, code 1"), "token=****, code ****");

  // Secrets are masked by characters, not bytes.
  EXPECT_EQ(mask_secret("äöüäöüäö"), "****");  // 8 characters, 16 bytes
  // 13 characters, so four remain at each end. Counting bytes would give "ñan" and "n-ü", because
  // ñ and ü take two bytes each.
  EXPECT_EQ(mask_secret("ñandu-töken-ü"), "ñand...en-ü");
  const SecretScrubber wide({"äöüäöüäö"});
  EXPECT_EQ(wide.scrub("code äöüäöüäö here"), "code **** here");
}

}  // namespace
}  // namespace kelvaro
