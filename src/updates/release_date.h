#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {

// A publication date as the manifest gives it: a local date and time of day
// with nanoseconds, and the UTC offset they are in.
struct ReleaseDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;

  bool operator==(const ReleaseDate&) const = default;
};

// RFC 3339 date-time ("2025-03-07T09:05:00.25Z", "...+02:00"); nullopt when
// the text is not one or names a day that does not exist.
std::optional<ReleaseDate> parse_rfc3339(std::string_view text);

// "2025-03-07 9:05:00.25 +00:00:00": hour without a leading zero, the
// fraction with trailing zeros removed (at least one digit), the offset with
// seconds.
std::string format_release_date(const ReleaseDate& date);

}  // namespace kelvaro
