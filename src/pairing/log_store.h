#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.h"

namespace kelvaro {

enum class LogCategory {
  websocket,
  pairing,
  auth,
  discovery,
  diagnostics,
  adapter,
  settings,
  system
};
enum class LogLevel { info, warn, error };
enum class LogSeverity { info, warning, error };

std::string_view log_category_name(LogCategory category);
std::string_view log_level_name(LogLevel level);
std::string_view log_severity_name(LogSeverity severity);
LogSeverity severity_of(LogLevel level);
// JSON string values of the names, as the diagnostics export writes them.
nlohmann::json to_json_value(LogCategory category);
nlohmann::json to_json_value(LogSeverity severity);

struct LogEntry {
  std::uint64_t id = 0;
  std::string timestamp;
  LogCategory category = LogCategory::system;
  LogLevel level = LogLevel::info;
  LogSeverity severity = LogSeverity::info;
  std::string message;

  // {"id","timestamp","category","level","severity","message"} in that order.
  nlohmann::ordered_json serialize() const;
};

// Compact JSON array of the entries, as the page's log view reads it.
std::string serialize_log_entries(const std::vector<LogEntry>& entries);

// RFC 3339 UTC text: seconds, then a fraction without trailing zeros only when
// the sub-second part is not zero, then "Z".
std::string format_rfc3339(SystemTime t);
std::string now_rfc3339(const Clock& clock = *system_clock());

// The agent's one logger: every call prints a console line and keeps the entry
// in a ring of the 300 most recent. Copies share the ring and the id counter.
class LogStore {
 public:
  static constexpr std::size_t kCapacity = 300;

  explicit LogStore(std::shared_ptr<const Clock> clock = system_clock());

  void log(LogCategory category, LogLevel level, std::string message) const;
  void log_str(LogCategory category, LogLevel level, std::string_view message) const {
    log(category, level, std::string(message));
  }
  void info(LogCategory category, std::string_view message) const {
    log_str(category, LogLevel::info, message);
  }
  void warn(LogCategory category, std::string_view message) const {
    log_str(category, LogLevel::warn, message);
  }
  void error(LogCategory category, std::string_view message) const {
    log_str(category, LogLevel::error, message);
  }

  // Copies of the entries, oldest first.
  std::vector<LogEntry> recent() const;
  // Empties the ring; ids keep counting.
  void clear() const;

  // Test hook: the ring behaves as after a writer failed while holding it.
  void poison_for_test() const;
  void recover_for_test() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvaro
