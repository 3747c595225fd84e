/*
 * Shared helpers for tests that compare files byte for byte or need predictable random bytes. The
 * file helpers use binary mode, so text written by one comes back unchanged from the other. The
 * random source replays queued runs when their length fits the request and otherwise counts
 * upwards, which lets a test fix one draw and leave the rest to the counter.
 */
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/random.h"

namespace kelvaro::testing_support {

// The default settings record in file form.
inline constexpr const char* kDefaultSettingsFile =
    "{\n"
    "  \"schemaVersion\": 3,\n"
    "  \"userExperienceMode\": \"simple\",\n"
    "  \"adapterMode\": \"native\",\n"
    "  \"remoteInputEnabled\": true,\n"
    "  \"discoveryEnabled\": true,\n"
    "  \"autoUpdateEnabled\": true,\n"
    "  \"autostartEnabled\": true,\n"
    "  \"startHidden\": true,\n"
    "  \"firstLaunchCompleted\": true,\n"
    "  \"minimizeToTray\": true,\n"
    "  \"closeToTray\": true,\n"
    "  \"serverPort\": 8711,\n"
    "  \"serviceNameOverride\": null,\n"
    "  \"lastSelectedTab\": \"dashboard\",\n"
    "  \"nativeModeWarningAccepted\": true,\n"
    "  \"window\": {\n"
    "    \"rememberWindowState\": true\n"
    "  }\n"
    "}";

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent folders and replaces old content. The temporary stream closes at the end
// of the statement, so the text can be read back at once. A failed write is not reported.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Hands out queued byte runs first, then a counting sequence, so draws are
// exact and distinct.
class SequenceRandom final : public RandomSource {
 public:
  void queue(std::vector<std::uint8_t> bytes) { queued_.push_back(std::move(bytes)); }
  // The next six-digit draw yields `value` (random_below reads 4 bytes, host order).
  void queue_below(std::uint32_t value) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    queue(std::move(bytes));
  }
  void fill(std::span<std::uint8_t> out) override {
    // Only the front run is considered, and its length must match exactly. A run of 4 bytes stays
    // queued through a request for 16, holding back those behind it.
    if (!queued_.empty() && queued_.front().size() == out.size()) {
      std::copy(queued_.front().begin(), queued_.front().end(), out.begin());
      queued_.pop_front();
      return;
    }
    // Counting continues across calls: a first request for 4 bytes gives 1, 2, 3, 4 and the next
    // starts at 5. The cast wraps, so the 256th byte is 0.
    for (auto& b : out) b = static_cast<std::uint8_t>(++counter_);
  }

 private:
  std::deque<std::vector<std::uint8_t>> queued_;
  std::uint32_t counter_ = 0;
};

}  // namespace kelvaro::testing_support
