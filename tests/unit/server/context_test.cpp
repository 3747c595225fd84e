/*
 * Checks the status snapshot that is built from the server context and the pairing service, and
 * the small helpers that supply its host name and start error. The status tests change the running
 * flag, the client count, the error cell, the clock or the interface list through the fixture,
 * then build a new status, since one already built does not follow later changes. The helper tests
 * run from tables or single values.
 */
#include "server/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace kelvaro {
namespace {

using testing::kFixtureStartMillis;
using testing::ServerFixture;

TEST(ServerStatus, FreshContextShowsNotStartedWithEighteenKeysInOrder) {
  ServerFixture f;
  const ServerStatus status = build_server_status(f.context, f.pairing);
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.bind_address, "0.0.0.0:8711");
  EXPECT_EQ(status.host, "192.168.1.23");
  EXPECT_EQ(status.port, 8711);
  EXPECT_EQ(status.pairing_state, PairingState::active);
  EXPECT_EQ(status.pairing_payload.desktop.name, "test-desktop");
  EXPECT_EQ(status.pairing_payload.desktop.platform, "windows");
  EXPECT_EQ(status.pairing_payload.connection.host, "192.168.1.23");
  EXPECT_EQ(status.pairing_payload.pairing.token, status.pairing_token);
  EXPECT_EQ(status.pairing_payload_text, status.pairing_payload.serialize_pretty());

  // ordered_json keeps the keys as they appear in the text; plain json would sort them and hide a
  // change of order.
  const auto json = nlohmann::ordered_json::parse(status.serialize());
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("running", "bindAddress", "host", "port", "pairingToken",
                                           "manualPairingCode", "maskedPairingToken",
                                           "pairingExpiresAt", "pairingTtlSeconds", "pairingState",
                                           "pairingPayload", "pairingPayloadText",
                                           "trustedDeviceCount", "connectedClientCount", "hostNote",
                                           "errorCode", "errorMessage", "portConflict"));
  // Unlike a server message, the status writes missing values as null, so its reader finds the
  // same keys each time.
  EXPECT_TRUE(json["hostNote"].is_null());
  EXPECT_TRUE(json["errorCode"].is_null());
  EXPECT_TRUE(json["errorMessage"].is_null());
  EXPECT_EQ(json["portConflict"], false);
  EXPECT_EQ(json["connectedClientCount"], 0);
  EXPECT_EQ(json["pairingState"], "active");
  EXPECT_EQ(json["pairingPayload"]["app"], "kelvaro");
}

TEST(ServerStatus, ShowsLiveStateSharedByCopiesOfTheContext) {
  ServerFixture f;
  // The copy shares its running flag, client counter and error cell with the original, so what is
  // written through the copy below must show in a status built from f.context.
  ServerContext copy = f.context;
  copy.running->store(true);
  copy.connected_clients->store(2);
  **copy.last_error->write() =
      ServerStartError::from_bind_error(std::make_error_code(std::errc::address_in_use), 8711);
  auto paired = f.pairing.pair_device("Phone", "ios", f.pairing.current_session().token);
  ASSERT_TRUE(paired);
  // Revoking keeps the device in the store, which is why the count stays at 1.
  ASSERT_TRUE(f.pairing.store().revoke(paired->device.device_id));

  ServerStatus status = build_server_status(f.context, f.pairing);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.connected_client_count, 2U);
  EXPECT_EQ(status.trusted_device_count, 1U);  // revoked devices still count
  EXPECT_EQ(status.error_code, "port_conflict");
  EXPECT_EQ(status.error_message,
            "Port 8711 is already in use. Another Kelvaro instance may already be running.");
  EXPECT_TRUE(status.port_conflict);

  // A poisoned error cell reads as no error.
  f.context.last_error->poison();
  // Running state and counts are left alone here; only the three error fields fall back to their
  // empty values.
  status = build_server_status(f.context, f.pairing);
  EXPECT_EQ(status.error_code, std::nullopt);
  EXPECT_EQ(status.error_message, std::nullopt);
  EXPECT_FALSE(status.port_conflict);
}

TEST(ServerStatus, ExpiredSessionIsRenewedAndNoInterfaceFallsBackToLocalhost) {
  ServerFixture f;
  const std::string old_token = build_server_status(f.context, f.pairing).pairing_token;
  // A session lasts 300,000 ms, so 301,000 ms after the start it has been over for one second, and
  // building the status has to renew it.
  f.clock->set_millis(kFixtureStartMillis + 301'000);
  // The fixture's enumerator reads this vector when it is called, so clearing it takes effect in
  // the next status.
  f.interfaces.clear();
  const ServerStatus status = build_server_status(f.context, f.pairing);
  EXPECT_EQ(status.pairing_state, PairingState::active);
  EXPECT_NE(status.pairing_token, old_token);
  // The token at the top level and the one inside the payload must come from the same renewed
  // session, or the displayed pairing data would disagree.
  EXPECT_EQ(status.pairing_payload.pairing.token, status.pairing_token);
  // The new lifetime counts from the moment of renewal, not from the old expiry: start + 301,000 +
  // 300,000.
  EXPECT_EQ(status.pairing_expires_at, kFixtureStartMillis + 301'000 + 300'000);
  EXPECT_EQ(status.host, "127.0.0.1");
  EXPECT_EQ(status.pairing_payload.connection.host, "127.0.0.1");
  EXPECT_EQ(status.host_note,
            "LAN IP could not be detected; localhost works only on this computer.");
}

TEST(ServerContext, BindAddressIgnoresTheStoredPort) {
  ServerFixture f;
  EXPECT_EQ(f.context.bind_address.to_string(), "0.0.0.0:8711");
  EXPECT_NE(f.settings.snapshot().server_port, 0);
}

TEST(DesktopHostName, PrefersComputerNameThenHostName) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string expected;
  };
  // Being set is what counts, so an empty COMPUTERNAME wins and gives an empty name. A value that
  // is not valid UTF-8 is passed over: the byte 0xff cannot occur in UTF-8, so that row falls
  // through to HOSTNAME.
  const Case cases[] = {
      {{{"COMPUTERNAME", "DESK-1"}, {"HOSTNAME", "linux-box"}}, "DESK-1"},
      {{{"HOSTNAME", "linux-box"}}, "linux-box"},
      {{}, "Kelvaro Desktop"},
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "linux-box"}}, ""},
      {{{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "linux-box"}}, "linux-box"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_host_name(MapEnvironment(c.vars)), c.expected);
  }
}

// Only address_in_use sets the conflict flag and the port_conflict code. Another error, such as
// permission_denied, gets the general code and a message that names the port but not the system's
// reason.
TEST(ServerStartError, FromBindErrorNamesPortConflictOnlyForAddressInUse) {
  const auto conflict =
      ServerStartError::from_bind_error(std::make_error_code(std::errc::address_in_use), 8711);
  EXPECT_EQ(
      conflict,
      (ServerStartError{
          "port_conflict",
          "Port 8711 is already in use. Another Kelvaro instance may already be running.", true}));
  const auto other =
      ServerStartError::from_bind_error(std::make_error_code(std::errc::permission_denied), 8711);
  EXPECT_EQ(other,
            (ServerStartError{"server_start_failed",
                              "Desktop remote server could not start on port 8711.", false}));
}

}  // namespace
}  // namespace kelvaro
