/*
 * Drives the pairing service with a hand-set clock, queued random values and a fake environment,
 * so that expiry, codes and lockouts come out the same in each run. A session offers a long token
 * and a six-digit manual code; either one pairs a device, which then authenticates with a token of
 * its own. Wrong manual codes feed a limiter that the long token bypasses. Reading a session
 * renews it once it has expired, whereas verifying does not, so the order of calls decides which
 * session a check meets.
 */
#include <gtest/gtest.h>

#include <set>

#include "pairing/service.h"
#include "test_support.h"

namespace kelvaro {
namespace {

using testing_support::SequenceRandom;
using testing_support::TempDir;
using Kind = PairingError::Kind;

constexpr std::uint64_t kStart = 1'700'000'000'000;

// The service shares the clock, random source and environment with the fixture, so a test can
// change them after make() and the service sees it.
class PairingServiceTest : public ::testing::Test {
 protected:
  // Each call sets the clock back to kStart and uses the same device file, so a second service in
  // one test starts from the same moment.
  PairingService make() {
    clock->set_millis(kStart);
    return PairingService(dir.path() / "trusted_devices.json",
                          PairingEnvironment{clock, random, env});
  }
  // Turns a result into a value that EXPECT_EQ can compare: nullopt stands for success, otherwise
  // the kind of error.
  static std::optional<Kind> outcome(const Result<std::monostate, PairingError>& r) {
    if (r) return std::nullopt;
    return r.error().kind;
  }
  // A six-digit code that is not the session's.
  static std::string wrong_code(const PairingSessionView& session) {
    return session.manual_code == "111111" ? "222222" : "111111";
  }

  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SequenceRandom> random = std::make_shared<SequenceRandom>();
  std::shared_ptr<MapEnvironment> env = std::make_shared<MapEnvironment>();
};

TEST_F(PairingServiceTest, SessionTokenCodeAndExpiry) {
  // Queued before the service exists, so that its first session draws these values.
  random->queue(std::vector<std::uint8_t>(16, 0xab));
  random->queue_below(42);
  const auto service = make();
  const auto session = service.current_session();
  // The sixteen bytes are printed as hex with the UUID version 4 bits set: byte 6 changes from ab
  // to 4b, while byte 8 stays ab because its top bits are already 10.
  EXPECT_EQ(session.token, "abababababab4b" + std::string("ababababababababab"));
  // 42 is padded with zeros to six digits.
  EXPECT_EQ(session.manual_code, "000042");
  // The token has 32 characters, so substr(28) is its last four.
  EXPECT_EQ(session.masked_token, session.token.substr(0, 4) + "..." + session.token.substr(28));
  EXPECT_EQ(session.expires_at, kStart + 300'000);
  EXPECT_EQ(session.ttl_seconds, 300u);
  EXPECT_EQ(session.state, PairingState::active);
  EXPECT_EQ(
      serialize_pairing_session_view(
          PairingSessionView{"t", "012345", "****", 7, 300, PairingState::expired}),
      R"({"token":"t","manualCode":"012345","maskedToken":"****","expiresAt":7,"ttlSeconds":300,"state":"expired"})");
}

TEST_F(PairingServiceTest, DevTokenIsTrimmedAndBlankMeansRandom) {
  // The variable replaces the random token, with the whitespace around it removed. Its seven
  // characters are too few to show any part of them in the mask.
  env->set("KELVARO_DEV_PAIRING_TOKEN", "  dev-tok \n");
  auto service = make();
  EXPECT_EQ(service.current_session().token, "dev-tok");
  EXPECT_EQ(service.current_session().masked_token, "****");
  EXPECT_EQ(service.rotate().token, "dev-tok");
  EXPECT_EQ(service.pairing_payload("10.0.0.2", 8711, "PC", "windows").pairing.token, "dev-tok");

  // Takes effect on the running service, as the variable is read again at each rotation.
  env->set("KELVARO_DEV_PAIRING_TOKEN", " \t ");
  EXPECT_EQ(service.rotate().token.size(), 32u);
}

TEST_F(PairingServiceTest, ExpiredSessionIsRenewedOnlyByReaders) {
  const auto service = make();
  const auto first = service.current_session();
  // expires_at is the first moment that no longer counts as valid. Both checks fail as expired and
  // leave the session in place, since verifying does not renew it.
  clock->set_millis(first.expires_at);
  EXPECT_EQ(outcome(service.verify_pairing_token(first.token)), Kind::expired);
  EXPECT_EQ(outcome(service.verify_pairing_token(first.manual_code)), Kind::expired);

  const auto renewed = service.current_session();
  EXPECT_NE(renewed.token, first.token);
  // The new lifetime runs from the time of the read, which here equals the old expiry.
  EXPECT_EQ(renewed.expires_at, first.expires_at + 300'000);
  EXPECT_EQ(renewed.state, PairingState::active);
  // The replaced token is simply wrong now, and not counted as a code guess.
  EXPECT_EQ(outcome(service.verify_pairing_token(first.token)), Kind::invalid_token);
  EXPECT_EQ(service.limiter_for_test(), ManualPairingLimiter{});

  clock->set_millis(renewed.expires_at);
  // Building a payload is a read too: it renews the session and keeps it, so current_session
  // returns the same token afterwards.
  const auto payload = service.pairing_payload("127.0.0.1", 8711, "PC", "windows");
  EXPECT_NE(payload.pairing.token, renewed.token);
  EXPECT_EQ(payload.pairing.expires_at, renewed.expires_at + 300'000);
  EXPECT_EQ(service.current_session().token, payload.pairing.token);
}

TEST_F(PairingServiceTest, ManualCodeIsNormalisedAndMalformedInputNeverCounts) {
  const auto service = make();
  const auto code = service.current_session().manual_code;
  // For a code of 123456 this gives 123 - 456 with blanks, a tab and a line break around it, all
  // of which are dropped before the comparison.
  const std::string grouped = " \t" + code.substr(0, 3) + " - " + code.substr(3) + "\r\n ";
  EXPECT_EQ(outcome(service.verify_pairing_token(grouped)), std::nullopt);

  // Ten rounds of five inputs are far more than the five failures that lock. The vertical tab is
  // no separator and the last input has full-width digits, so none of them yields six ASCII
  // digits, and none is counted.
  for (int i = 0; i < 10; ++i) {
    for (const std::string& malformed : std::vector<std::string>{
             code.substr(0, 5), code.substr(0, 5) + "a", code + "\v", "1234567", "１２３４５６"}) {
      EXPECT_EQ(outcome(service.verify_pairing_token(malformed)), Kind::invalid_token) << malformed;
    }
  }
  EXPECT_EQ(service.limiter_for_test(), ManualPairingLimiter{});
  EXPECT_EQ(outcome(service.verify_pairing_token(code)), std::nullopt);
}

TEST_F(PairingServiceTest, FiveWrongCodesLockManualCodesButNotTheToken) {
  const auto service = make();
  const auto session = service.current_session();
  const auto wrong = wrong_code(session);
  for (int i = 0; i < 4; ++i) {
    clock->set_millis(kStart + 1000 * static_cast<std::uint64_t>(i));
    EXPECT_EQ(outcome(service.verify_pairing_token(wrong)), Kind::invalid_token);
  }
  // The fifth failure is itself answered with rate_limited. The lock runs for 60'000 from that
  // moment, not from the first failure: 10'000 + 60'000 = 70'000.
  clock->set_millis(kStart + 10'000);
  EXPECT_EQ(outcome(service.verify_pairing_token(wrong)), Kind::rate_limited);
  EXPECT_EQ(service.limiter_for_test().locked_until, kStart + 70'000);

  // In the last locked millisecond even the right code is refused, while the token still works.
  clock->set_millis(kStart + 69'999);
  EXPECT_EQ(outcome(service.verify_pairing_token(session.manual_code)), Kind::rate_limited);
  EXPECT_EQ(outcome(service.verify_pairing_token(session.token)), std::nullopt);
  EXPECT_EQ(service.limiter_for_test().failures, 5u);  // nothing counted while locked

  // The lock is over at exactly 70'000 and counting starts afresh, so this wrong code is number
  // one. The right code then resets the limiter.
  clock->set_millis(kStart + 70'000);
  EXPECT_EQ(outcome(service.verify_pairing_token(wrong)), Kind::invalid_token);
  EXPECT_EQ(service.limiter_for_test().failures, 1u);
  EXPECT_EQ(outcome(service.verify_pairing_token(session.manual_code)), std::nullopt);
  EXPECT_EQ(service.limiter_for_test(), ManualPairingLimiter{});
}

TEST_F(PairingServiceTest, CountingWindowLastsSixtySeconds) {
  const auto service = make();
  const auto wrong = wrong_code(service.current_session());
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(outcome(service.verify_pairing_token(wrong)), Kind::invalid_token);
  // 59'999 after the first failure is still in the same window, so this is the fifth failure and
  // it locks.
  clock->set_millis(kStart + 59'999);
  EXPECT_EQ(outcome(service.verify_pairing_token(wrong)), Kind::rate_limited);

  auto again = make();
  const auto wrong_again = wrong_code(again.current_session());
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(outcome(again.verify_pairing_token(wrong_again)), Kind::invalid_token);
  // One millisecond later the window has ended. The same fifth attempt opens a new window at
  // 60'000 with one failure and no lock.
  clock->set_millis(kStart + 60'000);
  EXPECT_EQ(outcome(again.verify_pairing_token(wrong_again)), Kind::invalid_token);
  EXPECT_EQ(again.limiter_for_test(), (ManualPairingLimiter{kStart + 60'000, 0, 1}));
}

TEST_F(PairingServiceTest, RotationClearsALockout) {
  const auto service = make();
  const auto wrong = wrong_code(service.current_session());
  for (int i = 0; i < 5; ++i) (void)service.verify_pairing_token(wrong);
  // The clock has not moved since the lockout, so it is the rotation that lifts it and not the
  // passing of time.
  const auto fresh = service.rotate();
  EXPECT_EQ(outcome(service.verify_pairing_token(fresh.manual_code)), std::nullopt);
}

TEST_F(PairingServiceTest, PairingStoresDevicesThatThenAuthenticate) {
  const auto service = make();
  const auto session = service.current_session();
  // Platform names have to match exactly: another letter case, a leading blank or a name off the
  // list is stored as unknown, and the pairing still succeeds.
  const std::pair<const char*, const char*> platforms[] = {
      {"ios", "ios"},     {"macos", "macos"},  {"android", "android"}, {"windows", "windows"},
      {"iOS", "unknown"}, {" ios", "unknown"}, {"linux", "unknown"},
  };
  std::set<std::string> ids;
  for (const auto& [sent, stored] : platforms) {
    auto paired = service.pair_device("Phone", sent, session.manual_code);
    ASSERT_TRUE(paired) << sent;
    EXPECT_EQ(paired->device.platform, stored) << sent;
    // 36 characters are 32 hex digits and four hyphens. The auth token has no hyphens, hence 32.
    EXPECT_EQ(paired->device.device_id.size(), 36u);
    EXPECT_EQ(paired->auth_token.size(), 32u);
    ids.insert(paired->device.device_id);
  }
  EXPECT_EQ(ids.size(), std::size(platforms));  // the session is not consumed

  const auto paired = service.pair_device("Ana's phone", "android", session.token);
  ASSERT_TRUE(paired);
  const auto view = service.authenticate_device(paired->device.device_id, paired->auth_token);
  ASSERT_TRUE(view);
  // Equal in every field because the clock has not moved, so no last-seen refresh is due.
  EXPECT_EQ(*view, paired->device);
  // The session token only serves for pairing; the device has to use the token it was given.
  EXPECT_EQ(service.authenticate_device(paired->device.device_id, session.token).error().kind,
            DeviceAuthError::Kind::invalid_token);
  // Only the digest reaches the file.
  const auto file = testing_support::read_file(dir.path() / "trusted_devices.json");
  EXPECT_EQ(file.find(paired->auth_token), std::string::npos);
  EXPECT_NE(file.find(hash_auth_token(paired->auth_token)), std::string::npos);

  EXPECT_EQ(service.pair_device("Phone", "ios", "nope").error().kind, Kind::invalid_token);
}

TEST_F(PairingServiceTest, FailedStoreWriteIsAStoreError) {
  testing_support::write_file(dir.path() / "blocker", "x");
  clock->set_millis(kStart);
  // Built by hand because make() would use a path that can be written.
  const PairingService service(dir.path() / "blocker" / "trusted_devices.json",
                               PairingEnvironment{clock, random, env});
  const auto refused = service.pair_device("Phone", "ios", service.current_session().token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::store);
  EXPECT_EQ(refused.error().code(), "invalid_message");
  // A store error carries the store's own message, unlike the other kinds, which have fixed texts.
  EXPECT_EQ(refused.error().text(), refused.error().store_error);
  // The caller is refused, yet the device stays in the store's memory.
  EXPECT_EQ(service.store().list().size(), 1u);
}

TEST_F(PairingServiceTest, PoisonedLocksEndTheCaller) {
  const auto service = make();
  const auto session = service.current_session();
  service.poison_limiter_for_test();
  // The long token is checked without the limiter, so its poisoned lock does not matter here. This
  // has to run before the rotation below, which replaces the token.
  EXPECT_EQ(outcome(service.verify_pairing_token(session.token)), std::nullopt);
  try {
    (void)service.verify_pairing_token(session.manual_code);
    FAIL();
  } catch (const LockPoisoned& e) {
    EXPECT_STREQ(e.what(), "manual pairing attempt lock poisoned");
  }
  EXPECT_NO_THROW(service.rotate());  // the limiter reset skips silently

  service.poison_session_for_test();
  try {
    (void)service.current_session();
    FAIL();
  } catch (const LockPoisoned& e) {
    EXPECT_STREQ(e.what(), "pairing token lock poisoned");
  }
  // Once the session lock is poisoned each call needs it first, so even an input as short as "x"
  // throws instead of being refused.
  EXPECT_THROW(service.rotate(), LockPoisoned);
  EXPECT_THROW((void)service.verify_pairing_token("x"), LockPoisoned);
}

TEST(PairingErrors, TextsAndCodes) {
  const std::tuple<Kind, const char*, const char*> table[] = {
      {Kind::expired, "pairing token expired", "expired_pairing_token"},
      {Kind::invalid_token, "invalid pairing token", "invalid_pairing_token"},
      {Kind::disabled, "pairing is disabled", "pairing_disabled"},
      {Kind::rate_limited, "too many manual pairing attempts; try again in one minute",
       "pairing_rate_limited"},
  };
  for (const auto& [kind, text, code] : table) {
    const PairingError error{kind, {}};
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(error.code(), code);
  }
}

TEST(PairingSessionView, StateAtOneMoment) {
  // The session expires at 1000 and is not disabled: 999 is its last active moment.
  PairingSession session{"token", "123456", 1000, 300, false};
  EXPECT_EQ(session.view(999).state, PairingState::active);
  EXPECT_EQ(session.view(1000).state, PairingState::expired);
  session.disabled = true;
  // A disabled session says so even once it has expired.
  EXPECT_EQ(session.view(1000).state, PairingState::disabled);
}

// Up to eight characters nothing is shown, since four at each end would reveal them all. From nine
// on, the ends appear around the dots. The last row has nine characters in 21 bytes, and cutting
// by bytes would split the three-byte ones.
TEST(MaskToken, CountsCharactersNotBytes) {
  const std::pair<std::string, std::string> table[] = {
      {"", "****"},
      {"12345678", "****"},
      {"123456789", "1234...6789"},
      {"abcdefghij", "abcd...ghij"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xyz", "****"},  // 7 characters, 11 bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& [text, masked] : table) EXPECT_EQ(mask_token(text), masked) << text;
}

TEST(NormalizeManualCode, DropsOnlyTheListedSeparators) {
  // Blank, tab, line feed, form feed, carriage return and hyphen are dropped wherever they stand.
  EXPECT_EQ(normalize_manual_code("\t12-3\n4\f5\r 6-"), "123456");
  // The vertical tab and the no-break space, C2 A0 in UTF-8, stay in the text, so such input is
  // not six digits. The literal is split because the hex escape would otherwise take in the digits
  // 56.
  EXPECT_EQ(normalize_manual_code("12\v34\xC2\xA0"
                                  "56"),
            "12\v34\xC2\xA0"
            "56");
}

}  // namespace
}  // namespace kelvaro
