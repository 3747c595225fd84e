#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kelvaro {

// A source of random bytes. The system one reads the operating system's
// source and throws RandomError when it cannot: there is no weaker fallback.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

struct RandomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

std::shared_ptr<RandomSource> system_random();

// A random UUID version 4, as 8-4-4-4-12 lower-case hex digits.
std::string uuid_v4_hyphenated(RandomSource& random);
// A random UUID version 4, as 32 lower-case hex digits without hyphens.
std::string uuid_v4_simple(RandomSource& random);
// A uniformly drawn integer in [0, bound), without modulo bias.
std::uint32_t random_below(RandomSource& random, std::uint32_t bound);

}  // namespace kelvaro
