#include "util/env.h"

#include <cstdlib>

namespace kelvaro {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MapEnvironment::unset(std::string_view name) {
  const auto it = values_.find(name);
  if (it != values_.end()) values_.erase(it);
}

std::shared_ptr<const Environment> process_environment() {
  static const auto env = std::make_shared<const ProcessEnvironment>();
  return env;
}

}  // namespace kelvaro
