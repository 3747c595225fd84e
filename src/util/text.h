#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvaro {

// Removes Unicode White_Space characters at both ends of UTF-8 text.
std::string_view trim(std::string_view text);
// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);
// Lower-cases ASCII letters only; every other byte is kept.
std::string ascii_lower(std::string_view text);

// The shortest decimal form that reads back as the same double, without an
// exponent and without a fractional part for whole values: 12, -3.5, 0, -0.
std::string format_number(double value);

// Valid UTF-8 stays as it is; each invalid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The value of a hex digit ('0'-'9', 'a'-'f', 'A'-'F'); -1 for anything else,
// an end-of-input marker such as -1 included.
int hex_digit_value(int c);

// Each "%" followed by two hex digits becomes the byte they give; any other
// "%" stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// Most bytes of one outside-supplied value that a log line carries.
inline constexpr std::size_t kLogValueLimit = 1024;

// An outside-supplied text (a phone's id, name, version, or a message built
// from them) as it may appear inside a log line: it can neither start a line
// of its own nor steer a terminal, and it adds a bounded amount. Line feed,
// carriage return and tab become \n, \r and \t; other C0 characters and DEL
// become \xNN; C1 characters and the line and paragraph separators become
// \uNNNN; bytes that are not UTF-8 become \xNN. Beyond `limit` bytes of the
// text the rest is left out and "…(+N bytes)" tells how many bytes that was.
// Everything else, backslashes included, stays as it is.
std::string log_value(std::string_view text, std::size_t limit = kLogValueLimit);

}  // namespace kelvaro
