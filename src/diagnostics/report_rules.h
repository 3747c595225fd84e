#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/log_store.h"

namespace kelvaro {

class Environment;

// Rewrites every "authToken" as "auth_token", then every "pairingToken" as
// "pairing_token" (exact, case-sensitive, left to right without overlap).
std::string rewrite_token_words(std::string_view message);

// True for the TXT keys whose values are secrets: "token", "deviceId",
// "authToken", "pairingToken", "authTokenHash" (whole key, case-sensitive).
bool is_secret_txt_key(std::string_view key);

// Removes, in place, every TXT record whose key is secret; the others keep their
// order. Values are never inspected.
template <class TxtRecord>
void drop_sensitive_txt_records(std::vector<TxtRecord>& records) {
  std::erase_if(records, [](const TxtRecord& record) { return is_secret_txt_key(record.key); });
}

// What remains after removing from both ends every character that is not an
// ASCII letter, an ASCII digit or "_".
std::string_view trim_to_code_chars(std::string_view text);

// The error code a warning or error message names after "reason=",
// "validation=" or "code=" (first needle that gives a non-empty code), if any.
std::optional<std::string> error_code_in_message(std::string_view message);

// At most `limit` distinct error codes from the warning and error entries of the
// snapshot (oldest first), newest entry first.
std::vector<std::string> latest_command_error_codes(const std::vector<LogEntry>& snapshot,
                                                    std::size_t limit = 10);

// The message of the newest warning or error entry of `category`, token words
// rewritten; absent when there is none.
std::optional<std::string> latest_error_message(const std::vector<LogEntry>& snapshot,
                                                LogCategory category);

// The path as display text, with the user name of HOME masked to its first
// character and "***" when the path lies under HOME.
std::string mask_home_user_in_path(const std::filesystem::path& path, const Environment& env);

// KELVARO_BUILD_CHANNEL trimmed when it is exactly "dev", "release" or
// "internal"; "internal" in every other case.
std::string build_channel(const Environment& env);

// "start_hidden" when the setting is on or an argument equals "--start-hidden"
// exactly; otherwise "normal".
std::string launch_mode(bool start_hidden_setting, const std::vector<std::string>& arguments);

// The display form of a secret: "****" when shorter than nine characters, else
// the first four, "..." and the last four; characters, not bytes.
std::string mask_secret(std::string_view secret);

// Keeps secrets out of diagnostics text whatever a log line or status text
// holds: each known secret value (the pairing token, the manual code) standing
// as a whole token (not joined to word characters, directly or by a full stop
// between them as in "0.1.2"), and every run of 32 or more hexadecimal digits (the form of
// auth and pairing tokens and of token digests), is replaced by its masked form.
//
// Only free texts are scrubbed (see `holds_only_fixed_values`): a short
// development token such as "1" would otherwise turn the version "0.1.2" into
// "0.****.2".
class SecretScrubber {
 public:
  SecretScrubber() = default;
  explicit SecretScrubber(std::vector<std::string> known_secrets);

  std::string scrub(std::string_view text) const;

 private:
  std::vector<std::string> known_;
};

// Whether the report member `key` holds only values the agent makes itself
// (fixed words, state and mode names, versions, identifiers, paths, service
// type, the public TXT values): such values never carry a secret and are
// written unscrubbed.
bool holds_only_fixed_values(std::string_view key);

// The process's own command-line arguments, the program path included.
std::vector<std::string> process_arguments();

}  // namespace kelvaro
