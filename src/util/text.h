#pragma once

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

}  // namespace kelvaro
