#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace kelvaro {

// A paired phone as stored in "trusted_devices.json". Only the digest of its
// auth token is kept.
struct TrustedDevice {
  std::string device_id;
  std::string display_name;
  std::string platform;
  std::string auth_token_hash;
  std::uint64_t created_at = 0;
  std::uint64_t last_seen_at = 0;
  bool revoked = false;

  bool operator==(const TrustedDevice&) const = default;

  // The seven keys in file order.
  nlohmann::ordered_json to_json() const;
};

// A trusted device without its token digest, for the page and diagnostics.
struct TrustedDeviceView {
  std::string device_id;
  std::string display_name;
  std::string platform;
  std::uint64_t created_at = 0;
  std::uint64_t last_seen_at = 0;
  bool revoked = false;

  bool operator==(const TrustedDeviceView&) const = default;

  static TrustedDeviceView of(const TrustedDevice& device);
  // {"deviceId","displayName","platform","createdAt","lastSeenAt","revoked"}.
  nlohmann::ordered_json to_json() const;
};

// Compact JSON array of views, as the page receives the device list.
std::string serialize_trusted_device_views(const std::vector<TrustedDeviceView>& views);

// Why a device's credentials were refused.
struct DeviceAuthError {
  enum class Kind { unknown_device, invalid_token, revoked, store };
  Kind kind = Kind::unknown_device;
  std::string message;  // the error text of `store`

  bool operator==(const DeviceAuthError&) const = default;
};

// Lower-case hex SHA-256 of the token's UTF-8 bytes: the stored digest.
std::string hash_auth_token(std::string_view token);

using TrustedDeviceMap = std::unordered_map<std::string, TrustedDevice>;

// The file's content, or nothing when any part of it is unreadable.
std::optional<TrustedDeviceMap> parse_trusted_devices(std::string_view text);
// Pretty form with two-space indentation and no final line feed; "{}" when empty.
Result<std::string> serialize_trusted_devices(const TrustedDeviceMap& devices);

// The phones that may send commands. Copies share the one map and file.
class TrustedDeviceStore {
 public:
  // Reads the file once; a missing or unreadable file gives an empty store
  // (an unreadable one is kept aside as "<name>.bad" before the first save).
  static TrustedDeviceStore load(std::filesystem::path path);

  const std::filesystem::path& path() const;

  // Every device, most recently seen first.
  std::vector<TrustedDeviceView> list() const;
  Result<TrustedDevice> upsert(const std::string& device_id, const std::string& display_name,
                               const std::string& platform, std::string_view auth_token,
                               std::uint64_t now) const;
  Status remove(const std::string& device_id) const;
  // "trusted device not found" when the id is not stored.
  Status revoke(const std::string& device_id) const;
  // Checks the pair and refreshes the last-seen time at most every 30 s. A
  // refresh is written to the file by a background writer that gathers the
  // refreshes of many phones into one write; the refresh fails with the
  // error text when the most recent write of the file failed.
  Result<TrustedDevice, DeviceAuthError> authenticate(const std::string& device_id,
                                                      std::string_view auth_token,
                                                      std::uint64_t now) const;
  Status save() const;
  // Writes a pending refresh now and returns when it is written. The last
  // copy of the store does the same when it goes.
  void flush() const;

  // Test hook: how long a refresh waits for others before it is written.
  void set_refresh_save_delay_for_test(std::chrono::milliseconds delay) const;

  // Test hook: the map behaves as after a writer failed while holding it.
  void poison_for_test() const;

 private:
  struct Shared;
  explicit TrustedDeviceStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvaro
