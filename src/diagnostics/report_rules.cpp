/*
 * Holds the text rules behind a diagnostics report. Log snapshots are walked from the newest entry
 * back to find error codes and messages, paths under HOME get their user name masked, and
 * SecretScrubber replaces secrets in free text. The emitter that writes a report asks
 * holds_only_fixed_values for each member name and sends the other strings through scrub. Apart
 * from the scrubber's list of known secrets, which is filled once in its constructor, nothing here
 * keeps state between calls.
 */
#include "diagnostics/report_rules.h"

#include <algorithm>
#include <array>
#include <fstream>

#include "pairing/service.h"
#include "util/env.h"
#include "util/text.h"

namespace kelvaro {

namespace {

// Copies the stretches between hits into a new string and resumes the search behind each hit, so
// inserted text is never searched again. `from` must not be empty: the position would not advance
// and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  // With a non-empty `from`, a hit moves `pos` past zero, so zero means there was none and `text`
  // stays untouched.
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `rest` begins with a Unicode white-space character.
bool starts_with_white_space(std::string_view rest) {
  if (rest.empty()) return false;
  const auto first = static_cast<unsigned char>(rest.front());
  // Printable ASCII cannot start white space, so the common case skips the trim below. The trim
  // answers the question by whether the start of its view has moved.
  if (first > 0x20 && first < 0x80) return false;
  return trim(rest).data() != rest.data();
}

// The token after a needle: up to the first white space, "," or ".".
std::string_view token_after(std::string_view text) {
  // The full stop ends a token too, so a sentence's closing stop is not taken along:
  // "reason=expired. Retry" gives "expired", but "code=1.2" gives just "1".
  std::size_t end = 0;
  while (end < text.size() && text[end] != ',' && text[end] != '.' &&
         !starts_with_white_space(text.substr(end))) {
    ++end;
  }
  return text.substr(0, end);
}

// Path components without the empty element a trailing separator yields and
// without "." past the start, so "/home/demo/." and "/home/demo" compare equal.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    // A leading "." is kept, so "./a" and "a" still differ, and ".." is not resolved: the
    // comparison goes by the written path alone.
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  return parts;
}

// A native path is raw bytes that need not be UTF-8, so it is converted before it becomes report
// text.
std::string display(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

// Length of the first UTF-8 character of valid text.
std::size_t first_char_length(std::string_view text) {
  // The high bits of the lead byte give the length, for example 0xC3 gives 2. The text must be
  // non-empty and valid, which mask_home_user_in_path checks before calling.
  const auto b = static_cast<unsigned char>(text.front());
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) return 2;
  if ((b & 0xf0) == 0xe0) return 3;
  return 4;
}

}  // namespace

std::string rewrite_token_words(std::string_view message) {
  // Plain substring replacement, so longer words change as well: "authTokenHash" becomes
  // "auth_tokenHash".
  std::string text(message);
  replace_all(text, "authToken", "auth_token");
  replace_all(text, "pairingToken", "pairing_token");
  return text;
}

bool is_secret_txt_key(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kSecretKeys = {"token", "deviceId", "authToken",
                                                                  "pairingToken", "authTokenHash"};
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end();
}

std::string_view trim_to_code_chars(std::string_view text) {
  // Characters inside the remaining text are not checked, so "(bad-code)" gives "bad-code".
  // Without a single code character the two ends meet and the view is empty.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && !is_code_char(text[begin])) ++begin;
  while (end > begin && !is_code_char(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::optional<std::string> error_code_in_message(std::string_view message) {
  // The order of this list decides, not the position in the message: "code=a reason=b" gives "b".
  // Just the first occurrence of each needle is tried, and an empty code moves on to the next
  // needle, so "reason=, code=x" gives "x".
  for (const std::string_view needle : {"reason=", "validation=", "code="}) {
    const std::size_t hit = message.find(needle);
    if (hit == std::string_view::npos) continue;
    const std::string_view code =
        trim_to_code_chars(token_after(message.substr(hit + needle.size())));
    if (!code.empty()) return std::string(code);
  }
  return std::nullopt;
}

std::vector<std::string> latest_command_error_codes(const std::vector<LogEntry>& snapshot,
                                                    std::size_t limit) {
  std::vector<std::string> codes;
  // A repeated code keeps the place of its newest entry: codes logged as A, B, A come out as A, B.
  // The limit is tested before each entry, so a limit of zero gives an empty list.
  for (auto it = snapshot.rbegin(); it != snapshot.rend() && codes.size() < limit; ++it) {
    if (it->severity == LogSeverity::info) continue;
    auto code = error_code_in_message(it->message);
    if (code && std::find(codes.begin(), codes.end(), *code) == codes.end()) {
      codes.push_back(std::move(*code));
    }
  }
  return codes;
}

std::optional<std::string> latest_error_message(const std::vector<LogEntry>& snapshot,
                                                LogCategory category) {
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    if (it->category == category && it->severity != LogSeverity::info) {
      return rewrite_token_words(it->message);
    }
  }
  return std::nullopt;
}

std::string mask_home_user_in_path(const std::filesystem::path& path, const Environment& env) {
  const auto home_text = env.get("HOME");
  if (!home_text) return display(path);
  const auto home = components(std::filesystem::path(*home_text));
  const auto parts = components(path);
  // An empty component list would match every path and leave home.back() below without an element,
  // so it counts as no HOME. The size test must come before std::equal, which reads as many parts
  // as `home` has.
  if (home.empty() || parts.size() < home.size() ||
      !std::equal(home.begin(), home.end(), parts.begin())) {
    return display(path);
  }
  std::filesystem::path rest;
  for (std::size_t i = home.size(); i < parts.size(); ++i) rest /= parts[i];

  const std::filesystem::path& last = home.back();
  // With HOME set to "/" there is no user name to mask, and "/etc/x" is shown as "~/etc/x". A
  // single relative component such as "demo" is still masked.
  const bool home_is_root = home.size() == 1 && !last.has_relative_path();
  if (home_is_root) return "~/" + display(rest);

  // A HOME ending in "." or ".." names no folder of its own: only "***" is shown.
  std::string masked = "***";
  const std::string& name = last.native();
  // The name must already be valid UTF-8, since first_char_length trusts the lead byte; otherwise
  // the plain "***" stays.
  if (!name.empty() && name != "." && name != ".." && to_valid_utf8(name) == name) {
    masked = name.substr(0, first_char_length(name)) + "***";
  }
  std::filesystem::path shown;
  for (std::size_t i = 0; i + 1 < home.size(); ++i) shown /= home[i];
  shown /= masked;
  // Appending an empty path would add a trailing separator, so HOME itself is shown as
  // "/home/d***".
  if (!rest.empty()) shown /= rest;
  return display(shown);
}

std::string build_channel(const Environment& env) {
  if (const auto value = env.get("KELVARO_BUILD_CHANNEL")) {
    const std::string_view channel = trim(*value);
    if (channel == "dev" || channel == "release" || channel == "internal")
      return std::string(channel);
  }
  return "internal";
}

std::string launch_mode(bool start_hidden_setting, const std::vector<std::string>& arguments) {
  if (start_hidden_setting) return "start_hidden";
  const bool flagged =
      std::find(arguments.begin(), arguments.end(), "--start-hidden") != arguments.end();
  return flagged ? "start_hidden" : "normal";
}

std::string mask_secret(std::string_view secret) { return mask_token(secret); }

SecretScrubber::SecretScrubber(std::vector<std::string> known_secrets) {
  for (auto& secret : known_secrets) {
    // An empty secret has to be dropped: scrub would match it without moving forward and could
    // loop forever.
    if (!secret.empty() && std::find(known_.begin(), known_.end(), secret) == known_.end()) {
      known_.push_back(std::move(secret));
    }
  }
  // Longest first, so a secret that contains another is replaced whole.
  std::sort(known_.begin(), known_.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

// One pass from left to right: at each position the known secrets are tried first, then a
// hexadecimal run, and otherwise one byte is copied. Boundary tests read the original text, never
// the output, so a mask already written cannot affect later matches.
std::string SecretScrubber::scrub(std::string_view text) const {
  // Bytes from 0x80 up count as word characters, so a secret directly next to an accented letter
  // is not a whole token.
  const auto is_word_char = [](char c) {
    return is_code_char(c) || static_cast<unsigned char>(c) >= 0x80;
  };
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // A full stop between two word characters joins them into one token
  // ("0.1.2", "host.local"), so a secret inside such a token is not a whole token.
  const auto joins = [&](std::size_t dot) {
    return text[dot] == '.' && dot > 0 && dot + 1 < text.size() && is_word_char(text[dot - 1]) &&
           is_word_char(text[dot + 1]);
  };
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // With the secret "1", the middle digit of "0.1.2" follows a joining full stop and is kept,
    // while in "code 1." the final stop joins nothing and the digit is masked.
    const bool at_word_start = pos == 0 || (!is_word_char(text[pos - 1]) && !joins(pos - 1));
    bool replaced = false;
    if (at_word_start) {
      for (const auto& secret : known_) {
        const std::size_t end = pos + secret.size();
        // compare shortens its range at the end of the text, so a tail shorter than the secret is
        // unequal. Equality therefore proves that `end` is at most the text size, and the next
        // test keeps text[end] in range.
        if (text.compare(pos, secret.size(), secret) == 0 &&
            (end == text.size() || (!is_word_char(text[end]) && !joins(end)))) {
          out += mask_secret(secret);
          pos = end;
          replaced = true;
          break;
        }
      }
    }
    if (replaced) continue;
    // Counting starts just at the first digit of a run, so a short run is not measured again from
    // each later digit. Unlike a known secret, a run needs no word boundary around it.
    if (is_hex(text[pos]) && (pos == 0 || !is_hex(text[pos - 1]))) {
      std::size_t end = pos;
      while (end < text.size() && is_hex(text[end])) ++end;
      if (end - pos >= 32) {
        out += mask_secret(text.substr(pos, end - pos));
        pos = end;
        continue;
      }
    }
    out.push_back(text[pos++]);
  }
  return out;
}

// The match goes by name alone, wherever the member stands in the report. A new member that reuses
// a listed name such as "value" or "state" is therefore written unscrubbed, while an unlisted name
// is scrubbed by default.
bool holds_only_fixed_values(std::string_view key) {
  static constexpr std::array<std::string_view, 32> kFixed = {
      "activeAdapter",    "adapterMode",       "agentVersion",       "app",
      "appDataPath",      "appVersion",        "buildChannel",       "buildMode",
      "bundleIdentifier", "category",          "cpuArch",            "currentVersion",
      "endpoint",         "host",              "installerChannel",   "key",
      "lastSelectedTab",  "launchMode",        "localNetworkNote",   "macosAccessibilityPlaceholder",
      "permissionStatus", "platform",          "requestedAdapterMode", "serviceType",
      "settingsPath",     "severity",          "singleInstance",     "state",
      "trustedDevicesPath", "ts",              "value",              "windowsInputPlaceholder"};
  return std::find(kFixed.begin(), kFixed.end(), key) != kFixed.end();
}

std::vector<std::string> process_arguments() {
  // The kernel's copy of argv: NUL-terminated arguments, the program path first.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  // Each NUL ends one argument, so empty arguments are kept and the last terminator adds no extra
  // entry. If the file cannot be opened, the list is empty.
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(file, argument, '\0');)
    arguments.push_back(std::move(argument));
  return arguments;
}

}  // namespace kelvaro
