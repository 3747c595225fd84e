#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "pairing/device_store.h"
#include "pairing/payload.h"
#include "util/result.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/random.h"

namespace kelvaro {

inline constexpr std::uint64_t kPairingTtlSeconds = 300;

// Thrown when a lock the caller cannot do without was poisoned: it ends the
// calling task, never the process.
struct LockPoisoned : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class PairingState { active, expired, disabled };
// "active" / "expired" / "disabled".
std::string_view pairing_state_name(PairingState state);

// What the pairing service reads from the world; tests replace it.
struct PairingEnvironment {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<RandomSource> random;
  std::shared_ptr<const Environment> env;

  static PairingEnvironment system();
};

struct PairingSessionView {
  std::string token;
  std::string manual_code;
  std::string masked_token;
  std::uint64_t expires_at = 0;
  std::uint64_t ttl_seconds = kPairingTtlSeconds;
  PairingState state = PairingState::active;

  bool operator==(const PairingSessionView&) const = default;

  // token, manualCode, maskedToken, expiresAt, ttlSeconds, state.
  nlohmann::ordered_json to_json() const;
};

// Compact JSON of the view, as the page receives it.
std::string serialize_pairing_session_view(const PairingSessionView& view);

// The current pairing secret: a token for the QR code and a six-digit code
// for typing, valid for 300 seconds.
struct PairingSession {
  std::string token;
  std::string manual_code;
  std::uint64_t expires_at = 0;
  std::uint64_t ttl_seconds = kPairingTtlSeconds;
  bool disabled = false;

  // A fresh session. The token is KELVARO_DEV_PAIRING_TOKEN (trimmed) when it
  // is set and not blank, else a random UUID as 32 hex digits. Throws
  // RandomError when the system's random source fails.
  static PairingSession create(const PairingEnvironment& world);

  PairingSessionView view(std::uint64_t now) const;
};

// Wrong manual codes across the whole agent: five in one 60-second window
// lock manual codes out for 60 seconds.
struct ManualPairingLimiter {
  std::uint64_t window_start = 0;
  std::uint64_t locked_until = 0;
  std::uint8_t failures = 0;

  bool operator==(const ManualPairingLimiter&) const = default;
};

// Why a pairing was refused.
struct PairingError {
  enum class Kind { expired, invalid_token, disabled, rate_limited, store };
  Kind kind = Kind::invalid_token;
  std::string store_error;  // the store's text for `store`

  bool operator==(const PairingError&) const = default;

  // The display text ("pairing token expired", ...).
  std::string text() const;
  // The reply code a phone receives ("expired_pairing_token", ...).
  std::string_view code() const;
};

struct PairedDevice {
  TrustedDeviceView device;
  std::string auth_token;  // given to the phone once; only its digest is kept
};

// Pairing sessions, the manual-code limiter and device verification. Copies
// share everything. Lock order: session, then limiter.
class PairingService {
 public:
  explicit PairingService(std::filesystem::path trusted_devices_path,
                          PairingEnvironment world = PairingEnvironment::system());

  const TrustedDeviceStore& store() const { return store_; }

  // The current session, renewed first when it has expired.
  PairingSessionView current_session() const;
  // Replaces the session, also one still active.
  PairingSessionView rotate() const;
  // Checks a submitted token or manual code; never renews the session.
  Result<std::monostate, PairingError> verify_pairing_token(std::string_view submitted) const;
  Result<PairedDevice, PairingError> pair_device(const std::string& display_name,
                                                 std::string_view platform,
                                                 std::string_view submitted) const;
  Result<TrustedDeviceView, DeviceAuthError> authenticate_device(const std::string& device_id,
                                                                 std::string_view auth_token) const;
  // The QR code's record for the current (renewed if expired) session.
  PairingPayload pairing_payload(std::string host, std::uint16_t port, std::string desktop_name,
                                 std::string platform) const;

  // Test hooks: the locks behave as after a writer failed while holding them.
  void poison_session_for_test() const;
  void poison_limiter_for_test() const;
  // Test hook: the limiter as it stands.
  ManualPairingLimiter limiter_for_test() const;

 private:
  struct Shared;
  std::uint64_t now() const;
  void reset_limiter() const;

  // Declared in construction order: the first session, then the devices.
  std::shared_ptr<Shared> shared_;
  TrustedDeviceStore store_;
};

// "****" below nine characters, else the first four, "...", the last four.
std::string mask_token(std::string_view text);
// Drops tab, line feed, form feed, carriage return, space and '-'.
std::string normalize_manual_code(std::string_view text);

}  // namespace kelvaro
