/*
 * Holds one pairing session and turns a submitted token or manual code into a stored device with
 * its own auth token. Pairing first verifies the submission, then draws the device's id and token
 * and hands them to the store, against which later logins are checked. Sessions are renewed
 * lazily: asking for the current session replaces an expired one, while verification only judges
 * what it finds. Each new session also clears the manual-code limiter, with the session lock still
 * held.
 */
#include "pairing/service.h"

#include <cstdio>

#include "platform/random/system_random.h"
#include "util/digest.h"
#include "util/guarded.h"
#include "util/text.h"

namespace kelvaro {

namespace {

constexpr std::uint64_t kLimiterWindowMillis = 60'000;
constexpr std::uint64_t kLockoutMillis = 60'000;
constexpr std::uint8_t kMaxManualFailures = 5;

bool is_six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Matching is exact, so "iOS" becomes "unknown". The result points at a literal, not at the
// argument, and so outlives the caller's string.
std::string_view normalize_platform(std::string_view platform) {
  for (std::string_view known : {"ios", "macos", "android", "windows"}) {
    if (platform == known) return known;
  }
  return "unknown";
}

// Byte offsets where each UTF-8 character starts.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx; every other byte starts a character. The two
    // bytes C3 A9 therefore give one offset.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

}  // namespace

std::string_view pairing_state_name(PairingState state) {
  switch (state) {
    case PairingState::active:
      return "active";
    case PairingState::expired:
      return "expired";
    case PairingState::disabled:
      return "disabled";
  }
  return "disabled";
}

PairingEnvironment PairingEnvironment::system() {
  return PairingEnvironment{system_clock(), system_random(), process_environment()};
}

nlohmann::ordered_json PairingSessionView::to_json() const {
  nlohmann::ordered_json j;
  j["token"] = token;
  j["manualCode"] = manual_code;
  j["maskedToken"] = masked_token;
  j["expiresAt"] = expires_at;
  j["ttlSeconds"] = ttl_seconds;
  j["state"] = pairing_state_name(state);
  return j;
}

std::string serialize_pairing_session_view(const PairingSessionView& view) {
  return view.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

PairingSession PairingSession::create(const PairingEnvironment& world) {
  PairingSession session;
  const auto dev_token = world.env->get("KELVARO_DEV_PAIRING_TOKEN");
  // A value that is not valid UTF-8 is ignored like a blank one, and a random token is used.
  if (dev_token && to_valid_utf8(*dev_token) == *dev_token && !is_blank(*dev_token)) {
    session.token = std::string(trim(*dev_token));
  } else {
    session.token = uuid_v4_simple(*world.random);
  }
  char code[8];
  // Padding keeps small numbers six digits long, as is_six_digits demands: 42 becomes "000042".
  // Six digits and the terminator fit the buffer.
  std::snprintf(code, sizeof code, "%06u",
                static_cast<unsigned>(random_below(*world.random, 1'000'000)));
  session.manual_code = code;
  // The clock counts milliseconds, so 300 seconds add 300,000.
  session.expires_at = now_millis(*world.clock) + kPairingTtlSeconds * 1000;
  session.ttl_seconds = kPairingTtlSeconds;
  session.disabled = false;
  return session;
}

PairingSessionView PairingSession::view(std::uint64_t now) const {
  PairingState state = PairingState::active;
  // Disabled wins over expired, and the exact millisecond of expires_at already counts as expired.
  if (disabled) {
    state = PairingState::disabled;
  } else if (now >= expires_at) {
    state = PairingState::expired;
  }
  return PairingSessionView{token, manual_code, mask_token(token), expires_at, ttl_seconds, state};
}

std::string PairingError::text() const {
  switch (kind) {
    case Kind::expired:
      return "pairing token expired";
    case Kind::invalid_token:
      return "invalid pairing token";
    case Kind::disabled:
      return "pairing is disabled";
    case Kind::rate_limited:
      return "too many manual pairing attempts; try again in one minute";
    case Kind::store:
      return store_error;
  }
  return store_error;
}

std::string_view PairingError::code() const {
  switch (kind) {
    case Kind::expired:
      return "expired_pairing_token";
    case Kind::invalid_token:
      return "invalid_pairing_token";
    case Kind::disabled:
      return "pairing_disabled";
    case Kind::rate_limited:
      return "pairing_rate_limited";
    case Kind::store:
      // Shares its code with the fallback below; the store's own wording is found in text().
      return "invalid_message";
  }
  return "invalid_message";
}

struct PairingService::Shared {
  Shared(PairingEnvironment w, PairingSession first)
      : world(std::move(w)), session(std::move(first)) {}
  PairingEnvironment world;
  Guarded<PairingSession> session;
  Guarded<ManualPairingLimiter> limiter;
};

// The session is created before the device file is read, so a failing random source throws before
// the store is loaded.
PairingService::PairingService(std::filesystem::path trusted_devices_path, PairingEnvironment world)
    : shared_(std::make_shared<Shared>(world, PairingSession::create(world))),
      store_(TrustedDeviceStore::load(std::move(trusted_devices_path))) {}

std::uint64_t PairingService::now() const { return now_millis(*shared_->world.clock); }

void PairingService::reset_limiter() const {
  // A poisoned limiter is skipped silently, so renewing a session still works; checking a manual
  // code then throws LockPoisoned.
  if (auto limiter = shared_->limiter.write()) **limiter = ManualPairingLimiter{};
}

PairingSessionView PairingService::current_session() const {
  // The write lock covers both the expiry check and the renewal. Otherwise two callers at the
  // moment of expiry could both renew, and one would return a session already replaced.
  auto session = shared_->session.write();
  if (!session) throw LockPoisoned("pairing token lock poisoned");
  const std::uint64_t at = now();
  // A disabled session is returned as it is, however old; rotate() does replace it, with one that
  // is not disabled.
  if (!(*session)->disabled && at >= (*session)->expires_at) {
    **session = PairingSession::create(shared_->world);
    reset_limiter();
  }
  return (*session)->view(at);
}

PairingSessionView PairingService::rotate() const {
  auto session = shared_->session.write();
  if (!session) throw LockPoisoned("pairing token lock poisoned");
  **session = PairingSession::create(shared_->world);
  reset_limiter();
  return (*session)->view(now());
}

Result<std::monostate, PairingError> PairingService::verify_pairing_token(
    std::string_view submitted) const {
  using Kind = PairingError::Kind;
  // Held until the return, so the session cannot be replaced between the expiry check and the
  // comparisons.
  auto session = shared_->session.read();
  if (!session) throw LockPoisoned("pairing token lock poisoned");
  const std::uint64_t at = now();
  if ((*session)->disabled) return Failure{PairingError{Kind::disabled, {}}};
  if (at >= (*session)->expires_at) return Failure{PairingError{Kind::expired, {}}};
  // The token bypasses the limiter: it cannot be guessed like a six-digit code.
  if (constant_time_equals(submitted, (*session)->token)) return std::monostate{};

  // The token was compared exactly as submitted; only the manual code tolerates separators, so
  // "123-456" is tried as "123456".
  const std::string code = normalize_manual_code(submitted);
  // Malformed input is not a guess at the code and is not counted.
  if (!is_six_digits(code)) return Failure{PairingError{Kind::invalid_token, {}}};

  auto limiter = shared_->limiter.write();
  if (!limiter) throw LockPoisoned("manual pairing attempt lock poisoned");
  ManualPairingLimiter& l = **limiter;
  // During a lockout even the right code is refused, and the attempt neither counts nor extends
  // the lockout.
  if (at < l.locked_until) return Failure{PairingError{Kind::rate_limited, {}}};
  // If the clock has gone back, the age is 0; a plain unsigned subtraction would wrap to a huge
  // number and open a new window.
  const std::uint64_t window_age = at > l.window_start ? at - l.window_start : 0;
  // A start of 0 means no window is open. The window runs from the first well-formed code: opened
  // at 100,000 ms, it still counts at 159,999 and is replaced at 160,000.
  if (l.window_start == 0 || window_age >= kLimiterWindowMillis) {
    l = ManualPairingLimiter{at, 0, 0};
  }
  if (constant_time_equals(code, (*session)->manual_code)) {
    // The right code wipes earlier failures. The session stays as it is, so the same code works
    // again until expiry or rotation.
    l = ManualPairingLimiter{};
    return std::monostate{};
  }
  // The cap keeps the 8-bit counter from wrapping to 0. Failures one to four answer invalid_token;
  // the fifth sets the lockout and already answers rate_limited.
  if (l.failures < 255) ++l.failures;
  if (l.failures < kMaxManualFailures) return Failure{PairingError{Kind::invalid_token, {}}};
  // With a clock that does not run back, the lockout outlasts the window. Opened at 100,000 and
  // locked at 130,000, it ends at 190,000, when the age of 90,000 starts a fresh count.
  l.locked_until = at + kLockoutMillis;
  return Failure{PairingError{Kind::rate_limited, {}}};
}

Result<PairedDevice, PairingError> PairingService::pair_device(const std::string& display_name,
                                                               std::string_view platform,
                                                               std::string_view submitted) const {
  // Verification releases both locks on return, so neither is held while the store works.
  if (auto verified = verify_pairing_token(submitted); !verified) return Failure{verified.error()};
  const std::string auth_token = uuid_v4_simple(*shared_->world.random);
  const std::string device_id = uuid_v4_hyphenated(*shared_->world.random);
  auto stored = store_.upsert(device_id, display_name, std::string(normalize_platform(platform)),
                              auth_token, now());
  // The new token is dropped with this error, so the phone receives no credentials and has to pair
  // again.
  if (!stored) return Failure{PairingError{PairingError::Kind::store, stored.error()}};
  return PairedDevice{TrustedDeviceView::of(*stored), auth_token};
}

Result<TrustedDeviceView, DeviceAuthError> PairingService::authenticate_device(
    const std::string& device_id, std::string_view auth_token) const {
  auto device = store_.authenticate(device_id, auth_token, now());
  if (!device) return Failure{device.error()};
  return TrustedDeviceView::of(*device);
}

PairingPayload PairingService::pairing_payload(std::string host, std::uint16_t port,
                                               std::string desktop_name,
                                               std::string platform) const {
  // May renew an expired session, which also resets the limiter. All three pairing fields come
  // from this one snapshot, so token and expiry belong together.
  const PairingSessionView session = current_session();
  PairingPayload payload;
  payload.desktop.name = std::move(desktop_name);
  payload.desktop.platform = std::move(platform);
  payload.connection.host = std::move(host);
  payload.connection.port = port;
  payload.pairing.token = session.token;
  payload.pairing.expires_at = session.expires_at;
  payload.pairing.ttl_seconds = session.ttl_seconds;
  return payload;
}

void PairingService::poison_session_for_test() const { shared_->session.poison(); }
void PairingService::poison_limiter_for_test() const { shared_->limiter.poison(); }

ManualPairingLimiter PairingService::limiter_for_test() const {
  auto limiter = shared_->limiter.read();
  // A poisoned limiter reads the same as a fresh one.
  return limiter ? **limiter : ManualPairingLimiter{};
}

std::string mask_token(std::string_view text) {
  const auto starts = char_starts(text);
  // Counted in characters, not bytes. From nine on, at least one character stays hidden:
  // "abcdefghij" becomes "abcd...ghij". Cutting at the recorded starts keeps multi-byte characters
  // whole.
  if (starts.size() < 9) return "****";
  std::string masked(text.substr(0, starts[4]));
  masked += "...";
  masked += text.substr(starts[starts.size() - 4]);
  return masked;
}

std::string normalize_manual_code(std::string_view text) {
  std::string code;
  code.reserve(text.size());
  for (char c : text) {
    // Other characters are kept, so that is_six_digits refuses them later: "12 34-56" passes as
    // "123456", while "12.3456" keeps its dot and fails.
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-') continue;
    code.push_back(c);
  }
  return code;
}

}  // namespace kelvaro
