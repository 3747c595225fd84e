#pragma once

#include <string>
#include <string_view>

namespace kelvaro {

// Lower-case hex SHA-256 of the bytes of `text`.
std::string sha256_hex(std::string_view text);

// Compares two secrets without leaking through timing where they differ.
// Texts of different lengths are unequal.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace kelvaro
