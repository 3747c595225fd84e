/*
 * Turns bytes drawn from the caller's RandomSource into UUID texts and bounded integers; an
 * exception from the source passes through.
 */
#include "util/random.h"

#include <array>
#include <cstring>

namespace kelvaro {

namespace {

std::array<std::uint8_t, 16> uuid_v4_bytes(RandomSource& random) {
  std::array<std::uint8_t, 16> b{};
  random.fill(b);
  // The high nibble becomes the version, 4: 0xab turns into 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

std::string hex(const std::array<std::uint8_t, 16>& b, bool hyphens) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string uuid_v4_hyphenated(RandomSource& random) { return hex(uuid_v4_bytes(random), true); }
std::string uuid_v4_simple(RandomSource& random) { return hex(uuid_v4_bytes(random), false); }

std::uint32_t random_below(RandomSource& random, std::uint32_t bound) {
  // Keeps a bound of 0 out of the modulo; draws no bytes.
  if (bound <= 1) return 0;
  // A multiple of bound, so every remainder is equally likely below it: for 10 it is 4294967290,
  // and draws from there up are repeated.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    random.fill(b);
    std::uint32_t v = 0;
    std::memcpy(&v, b.data(), sizeof v);
    if (v < limit) return v % bound;
  }
}

}  // namespace kelvaro
