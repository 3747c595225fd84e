#include "util/env.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

namespace kelvaro {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value != nullptr) return std::string(value);
  // Shells set HOSTNAME without exporting it, so a started agent rarely sees
  // it; the system's host name is what that variable would hold.
  if (name == "HOSTNAME") {
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') return std::string(host.data());
  }
  return std::nullopt;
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
