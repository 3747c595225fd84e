/*
 * Parses semantic versions strictly and orders them by precedence. The parser cuts the build part
 * off first, then the pre-release, and reads what is left as exactly three numbers. The comparison
 * splits the stored pre-release text again and relies on the parser having refused empty
 * identifiers and numbers with leading zeros.
 */
#include "updates/version.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <vector>

namespace kelvaro {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view text) {
  // "0" passes, while "01" and the empty text do not.
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number above 18446744073709551615 makes from_chars report an error, so it is refused instead
  // of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    // With no separator left, at is npos and substr takes the whole rest. Empty parts are kept, so
    // "1..2" gives three parts and the empty text gives one.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part goes first because it may contain dashes: in "1.0.0+a-b" the dash must not
  // start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (const auto part : split(build, '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const std::string_view pre_release = text.substr(dash + 1);
    for (const auto part : split(pre_release, '.')) {
      // "rc.01" is refused for its leading zero, but "rc.0a" is alphanumeric and passes.
      if (!identifier_chars(part) || (all_digits(part) && !number(part))) return std::nullopt;
    }
    version.pre_release = std::string(pre_release);
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::weak_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) {
    return c;
  }
  if (pre_release.empty() || other.pre_release.empty()) {
    // A release sorts after any of its pre-releases.
    return pre_release.empty() <=> other.pre_release.empty();
  }
  const auto mine = split(pre_release, '.');
  const auto theirs = split(other.pre_release, '.');
  const std::size_t common = std::min(mine.size(), theirs.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::string_view a = mine[i];
    const std::string_view b = theirs[i];
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) {
      // Numbers without leading zeros: the longer one is larger.
      if (auto c = a.size() <=> b.size(); c != 0) return c;
      // At equal length, byte order of digits is numeric order; "9" against "10" was already
      // settled by length, with no conversion that could overflow.
      if (auto c = a.compare(b) <=> 0; c != 0) return c;
    } else if (a_num != b_num) {
      // Numeric identifiers sort before alphanumeric ones.
      return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.compare(b) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so "rc" sorts before "rc.1".
  return mine.size() <=> theirs.size();
}

}  // namespace kelvaro
