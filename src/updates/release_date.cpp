/*
 * Converts release dates between RFC 3339 text and the ReleaseDate record, and from there to the
 * text shown to the user. The parser walks the text once with a shared position that the small
 * helpers advance, then checks the ranges at the end. Date and time stay in the offset they were
 * written in; nothing is converted to UTC.
 */
#include "updates/release_date.h"

#include <cstdio>
#include <cstdlib>

namespace kelvaro {

namespace {

// Reads exactly `count` digits at `at`; advances `at`.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // On too little text or a non-digit the position stays where it was, since it moves only after
  // the whole group has been read.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// `month` must be 1 to 12, as it indexes the table. Century years are leap only when divisible by
// 400: February has 29 days in 2000 but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<ReleaseDate> parse_rfc3339(std::string_view text) {
  ReleaseDate date;
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !expect(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || at >= text.size()) return std::nullopt;
  const char separator = text[at++];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ':')) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second) return std::nullopt;
  std::uint32_t nanosecond = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (count == 9) return std::nullopt;  // finer than a nanosecond
      nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" is read as 25 with two digits, then multiplied by
    // ten seven times to give 250000000.
    for (; count < 9; ++count) nanosecond *= 10;
  }
  int offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto off_hour = digits(text, at, 2);
    if (!off_hour || !expect(text, at, ':')) return std::nullopt;
    const auto off_minute = digits(text, at, 2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    // "-01:30" gives -(3600 + 1800) = -5400 seconds. An offset or a Z is required; a time without
    // either is refused.
    offset = sign * (*off_hour * 3600 + *off_minute * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The month test must stand before days_in_month, because the short-circuit keeps a month such
  // as 13 from indexing past the table. A second of 60 is refused, so leap seconds do not parse.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  date.year = *year;
  date.month = *month;
  date.day = *day;
  date.hour = *hour;
  date.minute = *minute;
  date.second = *second;
  date.nanosecond = nanosecond;
  date.offset_seconds = offset;
  return date;
}

std::string format_release_date(const ReleaseDate& date) {
  char fraction[16];
  // Pads to nine digits so that leading zeros survive: 5000000 becomes "005000000" and is then
  // trimmed to "005". The remainder keeps the text within nine digits.
  std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(date.nanosecond % 1000000000u));
  std::string fraction_text(fraction);
  while (fraction_text.size() > 1 && fraction_text.back() == '0') fraction_text.pop_back();

  // The sign is printed separately, so the parts are taken from the absolute value: -5400 becomes
  // "-01:30:00".
  const int offset = std::abs(date.offset_seconds);
  char text[96];
  std::snprintf(text, sizeof text, "%s%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d",
                date.year < 0 ? "-" : "", std::abs(date.year), date.month, date.day, date.hour,
                date.minute, date.second, fraction_text.c_str(), date.offset_seconds < 0 ? '-' : '+',
                offset / 3600, offset / 60 % 60, offset % 60);
  return text;
}

}  // namespace kelvaro
