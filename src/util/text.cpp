/*
 * Trims, repairs, decodes and escapes text, and turns doubles into plain decimals. One strict
 * UTF-8 decoder carries the trimming, repair and log escaping: they step by the length it returns
 * and take 0 to mean that the byte at that position starts no valid character. Percent-decoding
 * works on single bytes instead, so its result may need the repair step before it is used as
 * UTF-8. Nothing is remembered between calls.
 */
#include "util/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace kelvaro {

namespace {

// Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming keeps them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when invalid.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& out) {
  // Reads s[pos] unchecked, so callers must keep pos below s.size(). The cast matters where char
  // is signed: a lead byte would otherwise be negative.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. C0 80, for example,
  // yields 0, below the two-byte minimum of 0x80. `out` is written only on success.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  out = c;
  return len;
}

// Length of the white-space character ending at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t c = 0;
    // The length must match exactly, so that the character ends at `end`. For U+3000 (E3 80 80),
    // lengths 1 and 2 start on a continuation byte and fail; length 3 matches.
    if (decode(s, end - len, c) == len) return is_white_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  // The result is a view into the caller's storage, so it must not outlive it.
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // An explicit range check, unlike tolower, ignores the locale and leaves the bytes of
    // multi-byte characters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; fixed
  // notation would spell out every exact digit of large values instead
  // (1e23 as 99999999999999991611392).
  std::array<char, 32> buf{};
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // Digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const auto count = static_cast<long>(digits.size());
  // The digits are placed around the point: 0.0015 is 1.5e-03, giving digits "15", point -2 and
  // "0.0015"; 1200 gives "12", point 4 and two zeros appended; 12.5 gives "125", point 2 and a
  // split after "12".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t c = 0;
    const std::size_t len = decode(bytes, pos, c);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte finds the next valid character soonest; a cut-off E2 82 therefore
      // gives two replacement characters.
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits, and decoded bytes are not scanned again: "%2541" becomes "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string log_value(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t len = decode(text, pos, c);
    const bool valid = len != 0;
    if (!valid) len = 1;
    // The limit counts input bytes, not escaped output, and a character that would cross it is
    // left out whole: "abc€" with limit 4 gives "abc…(+3 bytes)".
    if (pos + len > limit) break;
    if (!valid || c < 0x20 || c == 0x7f) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      if (valid && c == '\n') {
        out += "\\n";
      } else if (valid && c == '\r') {
        out += "\\r";
      } else if (valid && c == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
      }
    } else if ((c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  if (pos < text.size()) {
    out += "\u2026(+";
    out += std::to_string(text.size() - pos);
    out += " bytes)";
  }
  return out;
}

}  // namespace kelvaro
