#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvaro {

// Read access to environment variables, injectable for tests.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value, or nothing when it is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process's variables. HOSTNAME, when unset, reads as the system's host
// name, so the desktop is named as its user knows it.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)) {}
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

std::shared_ptr<const Environment> process_environment();

}  // namespace kelvaro
