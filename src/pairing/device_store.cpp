/*
 * Keeps the trusted devices in memory and mirrors them in one JSON file that is rewritten as a
 * whole. load reads the file into a map, and the other operations then work on that map under its
 * guard. Upsert, remove and revoke write the file before they return, while authenticate only asks
 * the background save to do it. Tokens are kept as SHA-256 hashes. Both ways of saving record
 * their outcome in one place, where authenticate looks it up.
 */
#include "pairing/device_store.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>

#include "json/reader.h"
#include "pairing/deferred_save.h"
#include "pairing/file_io.h"
#include "util/digest.h"
#include "util/guarded.h"

namespace kelvaro {

namespace {

constexpr std::uint64_t kLastSeenRefreshMillis = 30'000;
// How long a refresh waits for others to share its write.
constexpr std::chrono::milliseconds kRefreshSaveDelay{500};
constexpr const char* kLockPoisoned = "trusted device lock poisoned";

// The order matters: read_device switches on the position in this array, so a field added or moved
// here needs its case changed too.
constexpr json::Field kRecordFields[] = {{"deviceId"},  {"displayName"}, {"platform"}, {"authTokenHash"},
                                         {"createdAt"}, {"lastSeenAt"},  {"revoked"}};

// One record: an object holding each of the seven keys once; other keys are
// skipped.
TrustedDevice read_device(json::Reader& reader) {
  if (reader.peek() != '{') reader.fail("a trusted device is an object");
  TrustedDevice device;
  bool seen[std::size(kRecordFields)] = {};
  reader.read_record(
      "TrustedDevice", kRecordFields,
      [&](std::size_t field) {
        constexpr auto kMillis = std::numeric_limits<std::uint64_t>::max();
        switch (field) {
          case 0: device.device_id = reader.read_string(); break;
          case 1: device.display_name = reader.read_string(); break;
          case 2: device.platform = reader.read_string(); break;
          case 3: device.auth_token_hash = reader.read_string(); break;
          case 4: device.created_at = reader.read_unsigned(kMillis, "u64"); break;
          case 5: device.last_seen_at = reader.read_unsigned(kMillis, "u64"); break;
          default: device.revoked = reader.read_bool(); break;
        }
      },
      seen);
  return device;
}

}  // namespace

nlohmann::ordered_json TrustedDevice::to_json() const {
  nlohmann::ordered_json j;
  j["deviceId"] = device_id;
  j["displayName"] = display_name;
  j["platform"] = platform;
  j["authTokenHash"] = auth_token_hash;
  j["createdAt"] = created_at;
  j["lastSeenAt"] = last_seen_at;
  j["revoked"] = revoked;
  return j;
}

// Leaves out auth_token_hash, so the hash cannot reach JSON made from a view.
TrustedDeviceView TrustedDeviceView::of(const TrustedDevice& device) {
  return TrustedDeviceView{device.device_id,  device.display_name, device.platform,
                           device.created_at, device.last_seen_at, device.revoked};
}

nlohmann::ordered_json TrustedDeviceView::to_json() const {
  nlohmann::ordered_json j;
  j["deviceId"] = device_id;
  j["displayName"] = display_name;
  j["platform"] = platform;
  j["createdAt"] = created_at;
  j["lastSeenAt"] = last_seen_at;
  j["revoked"] = revoked;
  return j;
}

std::string serialize_trusted_device_views(const std::vector<TrustedDeviceView>& views) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& view : views) array.push_back(view.to_json());
  // Invalid UTF-8 in a name is replaced with U+FFFD here; the default handler would throw instead.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string hash_auth_token(std::string_view token) { return sha256_hex(token); }

std::optional<TrustedDeviceMap> parse_trusted_devices(std::string_view text) {
  // Every record is checked as it is read, so a malformed record is found
  // even when a later member repeats its id; the later member wins.
  auto parsed = json::read_document<TrustedDeviceMap>(text, [](json::Reader& reader) {
    TrustedDeviceMap devices;
    reader.read_map([&](std::string id) { devices.insert_or_assign(std::move(id), read_device(reader)); });
    return devices;
  });
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// dump uses the strict handler here, so a string with invalid UTF-8 throws and comes back as a
// Failure rather than being altered in the stored file. An empty map gives an empty object.
Result<std::string> serialize_trusted_devices(const TrustedDeviceMap& devices) {
  try {
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [id, device] : devices) root[id] = device.to_json();
    return root.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return Failure{std::string(error.what())};
  }
}

struct TrustedDeviceStore::Shared {
  Shared(std::filesystem::path path, TrustedDeviceMap map)
      : file(std::move(path)), devices(std::move(map)) {}

  // Writes the whole map and remembers whether that worked.
  Status save() {
    // The map is read inside the callback under a read guard, so callers must have released their
    // write guard.
    Status saved = file.save([this]() -> Result<std::string> {
      auto map = devices.read();
      if (!map) return Failure{kLockPoisoned};
      return serialize_trusted_devices(**map);
    });
    // Callers' threads and the background thread both save, so the outcome has a mutex of its own.
    std::lock_guard lock(failure_mutex);
    if (saved) {
      last_failure.reset();
    } else {
      last_failure = saved.error();
    }
    return saved;
  }

  std::optional<std::string> save_failure() {
    std::lock_guard lock(failure_mutex);
    return last_failure;
  }

  StoredFile file;
  Guarded<TrustedDeviceMap> devices;
  std::mutex failure_mutex;
  std::optional<std::string> last_failure;  // of the most recent save
  // Last-seen refreshes are written here, off the threads that serve phones.
  // Declared last: it finishes its pending write before the rest goes.
  DeferredSave refresh_save{[this] { save(); }, kRefreshSaveDelay};
};

TrustedDeviceStore TrustedDeviceStore::load(std::filesystem::path path) {
  remove_stale_temporary_files(path);
  TrustedDeviceMap map;
  bool unreadable = false;
  if (auto text = read_text_file(path)) {
    if (auto parsed = parse_trusted_devices(*text)) {
      map = std::move(*parsed);
    } else {
      unreadable = true;
    }
  } else {
    // A failed read is normal when there is no file yet; only an existing file counts as
    // unreadable. With ec the query returns false on an error instead of throwing.
    std::error_code ec;
    unreadable = std::filesystem::exists(path, ec);
  }
  auto shared = std::make_shared<Shared>(std::move(path), std::move(map));
  if (unreadable) shared->file.keep_aside_before_next_save();
  return TrustedDeviceStore(std::move(shared));
}

const std::filesystem::path& TrustedDeviceStore::path() const { return shared_->file.path(); }

std::vector<TrustedDeviceView> TrustedDeviceStore::list() const {
  std::vector<TrustedDeviceView> views;
  if (auto devices = shared_->devices.read()) {
    views.reserve((*devices)->size());
    for (const auto& [id, device] : **devices) views.push_back(TrustedDeviceView::of(device));
  }
  // Most recently seen first; devices with equal times keep the map's order.
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a.last_seen_at > b.last_seen_at; });
  return views;
}

Status TrustedDeviceStore::save() const { return shared_->save(); }

void TrustedDeviceStore::flush() const { shared_->refresh_save.flush(); }

void TrustedDeviceStore::set_refresh_save_delay_for_test(std::chrono::milliseconds delay) const {
  shared_->refresh_save.set_delay(delay);
}

// Adds the device or replaces the whole record under the same id, so pairing again resets
// created_at, stores the new token hash and clears a revocation.
Result<TrustedDevice> TrustedDeviceStore::upsert(const std::string& device_id,
                                                 const std::string& display_name,
                                                 const std::string& platform,
                                                 std::string_view auth_token,
                                                 std::uint64_t now) const {
  TrustedDevice record{device_id, display_name, platform, hash_auth_token(auth_token),
                       now,       now,          false};
  {
    // The guard is confined to this block because save() needs a read guard on the same map. The
    // change is in memory before the write is tried, and a failed write does not undo it.
    auto devices = shared_->devices.write();
    if (!devices) return Failure{kLockPoisoned};
    (*devices)->insert_or_assign(device_id, record);
  }
  if (auto saved = save(); !saved) return Failure{saved.error()};
  return record;
}

// Erasing an unknown id changes nothing and still writes the file, whereas revoke reports it as a
// failure.
Status TrustedDeviceStore::remove(const std::string& device_id) const {
  {
    auto devices = shared_->devices.write();
    if (!devices) return Failure{kLockPoisoned};
    (*devices)->erase(device_id);
  }
  return save();
}

// The record stays in the map with its flag set, so authenticate answers revoked rather than
// unknown_device until the id is removed or paired again.
Status TrustedDeviceStore::revoke(const std::string& device_id) const {
  {
    auto devices = shared_->devices.write();
    if (!devices) return Failure{kLockPoisoned};
    const auto it = (*devices)->find(device_id);
    if (it == (*devices)->end()) return Failure{"trusted device not found"};
    it->second.revoked = true;
  }
  return save();
}

// The checks run from store to device to revocation to token, and the first failure names the
// kind, so a revoked device is told so even with a wrong token. last_seen_at changes only after
// the token matched.
Result<TrustedDevice, DeviceAuthError> TrustedDeviceStore::authenticate(
    const std::string& device_id, std::string_view auth_token, std::uint64_t now) const {
  using Kind = DeviceAuthError::Kind;
  TrustedDevice copy;
  bool save_due = false;
  {
    auto devices = shared_->devices.write();
    if (!devices) return Failure{DeviceAuthError{Kind::store, kLockPoisoned}};
    const auto it = (*devices)->find(device_id);
    if (it == (*devices)->end()) return Failure{DeviceAuthError{Kind::unknown_device, {}}};
    TrustedDevice& device = it->second;
    if (device.revoked) return Failure{DeviceAuthError{Kind::revoked, {}}};
    if (!constant_time_equals(hash_auth_token(auth_token), device.auth_token_hash)) {
      return Failure{DeviceAuthError{Kind::invalid_token, {}}};
    }
    // A clock behind last_seen_at gives 0 instead of wrapping round. With last_seen_at 100000, now
    // = 129999 leaves 29999 and no refresh; 130000 reaches the limit and records the new time.
    const std::uint64_t elapsed = now > device.last_seen_at ? now - device.last_seen_at : 0;
    if (elapsed >= kLastSeenRefreshMillis) {
      device.last_seen_at = now;
      save_due = true;
    }
    copy = device;
  }
  if (save_due) {
    // The write happens in the background; what this command can learn is
    // whether the file could be written the last time it was tried.
    shared_->refresh_save.request();
    // A stored failure turns away a command whose token matched. The check runs only when a
    // refresh is due, and a later save that works clears the failure.
    if (auto failure = shared_->save_failure())
      return Failure{DeviceAuthError{Kind::store, std::move(*failure)}};
  }
  return copy;
}

void TrustedDeviceStore::poison_for_test() const { shared_->devices.poison(); }

}  // namespace kelvaro
