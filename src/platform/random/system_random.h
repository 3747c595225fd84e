#pragma once

#include <memory>
#include <span>

#include "util/random.h"

namespace kelvaro {

// The operating system's source of random bytes. It throws RandomError when
// it cannot read: there is no weaker fallback.
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

std::shared_ptr<RandomSource> system_random();

}  // namespace kelvaro
