#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro {

// A semantic version: MAJOR.MINOR.PATCH with optional pre-release and build
// parts. Build metadata is kept but never affects the order.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;

  // Precedence: numbers first; a pre-release sorts before its release;
  // pre-release identifiers compare numerically when both are numbers, else
  // by bytes, and a longer list wins when one is a prefix of the other.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

// Strict parse (no leading "v", no leading zeros in numbers); nullopt when
// the text is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace kelvaro
