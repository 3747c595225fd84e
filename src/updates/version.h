#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {

// A semantic version: MAJOR.MINOR.PATCH with optional pre-release and build
// parts. Build metadata is kept but never affects the order.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers; empty when there are none.
  std::string pre_release;
  std::string build;

  // The same text, field by field (build metadata included).
  bool operator==(const SemanticVersion& other) const = default;
  // Precedence: numbers first; a pre-release sorts before its release;
  // pre-release identifiers compare numerically when both are numbers, else
  // by bytes, and a longer list wins when one is a prefix of the other.
  // Build metadata plays no part, so "1.0.0+a" and "1.0.0+b" are equivalent.
  std::weak_ordering operator<=>(const SemanticVersion& other) const;
};

// Strict parse (no leading "v", no leading zeros in numbers); nullopt when
// the text is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace kelvaro
