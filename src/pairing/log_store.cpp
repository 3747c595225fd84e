/*
 * Turns a log call into a console line and a stored entry, and renders stored entries as JSON. The
 * line is printed first, then the entry gets its id, time and severity, and the ring is locked
 * just for the append. If the ring cannot be locked, logging goes on at the console and reads come
 * back empty, so a logging call does not fail because of it.
 */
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
  // Reached only by a value that is no enumerator, such as one made by a cast.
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
  // The replace handler writes U+FFFD for bytes that are not UTF-8; the default handler would
  // throw, and one bad message would cost the whole list.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Appends `value` as exactly `width` decimal digits.
void append_digits(std::string& out, long long value, int width) {
  // Filled from the right, so digits beyond `width` are cut: 2024 at width 2 gives "24". `value`
  // must not be negative, because its remainders would give characters below '0', and `width` must
  // not exceed 20.
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time within the day is not negative even before 1970:
  // one second before the epoch gives 1969-12-31 and 23:59:59.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const int y = static_cast<int>(ymd.year());
  // The year field has exactly four digits, so a year that does not fit gives the epoch text
  // instead of a cut number.
  if (y < 0 || y > 9999) return "1970-01-01T00:00:00Z";
  const auto in_day = t - days;
  const auto secs = duration_cast<seconds>(in_day);
  long long nanos = duration_cast<nanoseconds>(in_day - secs).count();
  const long long s = secs.count();
  // Written by hand: a log line takes a timestamp, and the formatted-print
  // machinery costs more than the rest of the line.
  std::string out;
  out.reserve(32);
  append_digits(out, y, 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  append_digits(out, s / 3600, 2);
  out += ':';
  append_digits(out, (s / 60) % 60, 2);
  out += ':';
  append_digits(out, s % 60, 2);
  // Zero must stay out of this branch, since the loop below would never end on it. For 5,000,000
  // ns it strips six zeros, leaving 5 at width 3, and the padding gives ".005".
  if (nanos != 0) {
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out += '.';
    append_digits(out, nanos, width);
  }
  out += 'Z';
  return out;
}

std::string now_rfc3339(const Clock& clock) { return format_rfc3339(clock.now()); }

struct LogStore::Shared {
  explicit Shared(std::shared_ptr<const Clock> c)
      : clock(std::move(c)), ring(boost::circular_buffer<LogEntry>(kCapacity)) {}
  std::shared_ptr<const Clock> clock;
  // Separate from the ring's lock, and starting at 1, which differs from the 0 of a default
  // LogEntry.
  std::atomic<std::uint64_t> next_id{1};
  Guarded<boost::circular_buffer<LogEntry>> ring;
};

LogStore::LogStore(std::shared_ptr<const Clock> clock)
    : shared_(std::make_shared<Shared>(std::move(clock))) {}

namespace {

void write_console_line(LogCategory category, LogLevel level, std::string_view message) {
  // Built in a buffer the thread keeps, so a line costs no allocation.
  thread_local std::string line;
  line.assign("[kelvaro][");
  line += log_category_name(category);
  line += ']';
  if (level == LogLevel::warn) line += "[warn]";
  if (level == LogLevel::error) line += "[error]";
  line += ' ';
  line += message;
  line += '\n';
  write_console(level == LogLevel::info ? ConsoleStream::out : ConsoleStream::err, line);
  // One long message would otherwise leave its large buffer with the thread. Swapping with an
  // empty string gives the memory back, which clear() need not do.
  if (line.capacity() > 4096) std::string().swap(line);
}

}  // namespace

void LogStore::log(LogCategory category, LogLevel level, std::string message) const {
  // Must come before `message` is moved into the entry below.
  write_console_line(category, level, message);
  LogEntry entry;
  // Taken before the ring is locked, so with two threads entry 8 may be stored ahead of entry 7:
  // ring order is append order, not strictly id order.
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
  // A poisoned ring reads as empty, which callers cannot tell from a ring without entries.
  if (!ring) return {};
  return std::vector<LogEntry>((*ring)->begin(), (*ring)->end());
}

void LogStore::clear() const {
  if (auto ring = shared_->ring.write()) (*ring)->clear();
}

void LogStore::poison_for_test() const { shared_->ring.poison(); }
void LogStore::recover_for_test() const { shared_->ring.recover_for_test(); }

}  // namespace kelvaro
