#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace kelvaro {

// A source of random bytes: the system's (platform/random) or a test's.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// Thrown by a source that cannot give its bytes.
struct RandomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A random UUID version 4, as 8-4-4-4-12 lower-case hex digits.
std::string uuid_v4_hyphenated(RandomSource& random);
// A random UUID version 4, as 32 lower-case hex digits without hyphens.
std::string uuid_v4_simple(RandomSource& random);
// A uniformly drawn integer in [0, bound), without modulo bias.
std::uint32_t random_below(RandomSource& random, std::uint32_t bound);

}  // namespace kelvaro
