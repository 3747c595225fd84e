#include "pairing/log_store.h"

#include <atomic>
#include <boost/circular_buffer.hpp>
#include <ctime>

#include "util/console.h"
#include "util/guarded.h"

namespace kelvaro {

std::string_view log_category_name(LogCategory category) {
  switch (category) {
    case LogCategory::websocket:
      return "websocket";
    case LogCategory::pairing:
      return "pairing";
    case LogCategory::auth:
      return "auth";
    case LogCategory::discovery:
      return "discovery";
    case LogCategory::diagnostics:
      return "diagnostics";
    case LogCategory::adapter:
      return "adapter";
    case LogCategory::settings:
      return "settings";
    case LogCategory::system:
      return "system";
  }
  return "system";
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  return "info";
}

std::string_view log_severity_name(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::info:
      return "info";
    case LogSeverity::warning:
      return "warning";
    case LogSeverity::error:
      return "error";
  }
  return "info";
}

LogSeverity severity_of(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return LogSeverity::info;
    case LogLevel::warn:
      return LogSeverity::warning;
    case LogLevel::error:
      return LogSeverity::error;
  }
  return LogSeverity::info;
}

nlohmann::json to_json_value(LogCategory category) { return log_category_name(category); }
nlohmann::json to_json_value(LogSeverity severity) { return log_severity_name(severity); }

nlohmann::ordered_json LogEntry::serialize() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["timestamp"] = timestamp;
  j["category"] = log_category_name(category);
  j["level"] = log_level_name(level);
  j["severity"] = log_severity_name(severity);
  j["message"] = message;
  return j;
}

std::string serialize_log_entries(const std::vector<LogEntry>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& e : entries) array.push_back(e.serialize());
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string format_rfc3339(SystemTime t) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return "1970-01-01T00:00:00Z";
  const auto in_day = t - days;
  const auto secs = duration_cast<seconds>(in_day);
  const auto nanos = duration_cast<nanoseconds>(in_day - secs).count();
  const long long s = secs.count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02lld:%02lld:%02lld", y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), 'T',
                        s / 3600, (s / 60) % 60, s % 60);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf, static_cast<std::size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string now_rfc3339(const Clock& clock) { return format_rfc3339(clock.now()); }

struct LogStore::Shared {
  explicit Shared(std::shared_ptr<const Clock> c)
      : clock(std::move(c)), ring(boost::circular_buffer<LogEntry>(kCapacity)) {}
  std::shared_ptr<const Clock> clock;
  std::atomic<std::uint64_t> next_id{1};
  Guarded<boost::circular_buffer<LogEntry>> ring;
};

LogStore::LogStore(std::shared_ptr<const Clock> clock)
    : shared_(std::make_shared<Shared>(std::move(clock))) {}

namespace {

void write_console_line(LogCategory category, LogLevel level, std::string_view message) {
  std::string line = "[kelvaro][";
  line += log_category_name(category);
  line += ']';
  if (level == LogLevel::warn) line += "[warn]";
  if (level == LogLevel::error) line += "[error]";
  line += ' ';
  line += message;
  line += '\n';
  write_console(level == LogLevel::info ? ConsoleStream::out : ConsoleStream::err, line);
}

}  // namespace

void LogStore::log(LogCategory category, LogLevel level, std::string message) const {
  write_console_line(category, level, message);
  LogEntry entry;
  entry.id = shared_->next_id.fetch_add(1);
  entry.timestamp = now_rfc3339(*shared_->clock);
  entry.category = category;
  entry.level = level;
  entry.severity = severity_of(level);
  entry.message = std::move(message);
  if (auto ring = shared_->ring.write()) {
    // A full circular buffer drops its oldest entry on push_back.
    (*ring)->push_back(std::move(entry));
  }
}

std::vector<LogEntry> LogStore::recent() const {
  auto ring = shared_->ring.read();
  if (!ring) return {};
  return std::vector<LogEntry>((*ring)->begin(), (*ring)->end());
}

void LogStore::clear() const {
  if (auto ring = shared_->ring.write()) (*ring)->clear();
}

void LogStore::poison_for_test() const { shared_->ring.poison(); }
void LogStore::recover_for_test() const { shared_->ring.recover_for_test(); }

}  // namespace kelvaro
