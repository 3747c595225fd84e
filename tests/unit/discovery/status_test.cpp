/*
 * Pins the exact JSON text of a discovery status, with its member order, nulls and escapes, and of
 * the short state member that other writers embed. The tests fill a status by hand, serialize it
 * and compare the whole string, so adding or moving a member breaks them. Serializing returns a
 * variant, which holds either the text or an error.
 */
#include <gtest/gtest.h>

#include <variant>

#include "discovery/status.h"

namespace kelvaro {
namespace {

TEST(DiscoveryStatusJson, StoppedFormWritesAbsentValuesAsNull) {
  DiscoveryStatus status;
  // The expiry 1234 is dropped because pairing is off, hence the null in the expected text.
  status.service = DiscoveryServiceRecord::create(DiscoveryConfig::create("PC"), "PC", "windows", "127.0.0.1", false,
                                                  1234);
  const auto text = status.serialize();
  ASSERT_TRUE(std::holds_alternative<std::string>(text));
  EXPECT_EQ(std::get<std::string>(text),
            R"({"enabled":true,"state":"stopped","service":{"serviceName":"Kelvaro PC","serviceType":"_kelvaro._tcp.local.",)"
            R"("host":"127.0.0.1","port":8711,"deviceName":"PC","platform":"windows","pairing":"disabled",)"
            R"("pairingExpiresAt":null,"protocol":"websocket"},"txtRecords":[],"errorMessage":null})");
}

TEST(DiscoveryStatusJson, ErrorFormWithRecordsAndEscapes) {
  DiscoveryStatus status;
  status.enabled = false;
  status.state = DiscoveryState::error;
  status.service = DiscoveryServiceRecord::create(DiscoveryConfig::create("A\"B"), "A\"B", "windows", "10.0.0.2",
                                                  true, 99);
  // The same expiry appears in two forms: the service member writes the number 99, while a TXT
  // value is always text and is written as "99".
  status.txt_records = {{"pairingExpiresAt", "99"}, {"v", "1"}};
  status.error_message = "mDNS discovery registration failed: x";
  const auto text = status.serialize();
  ASSERT_TRUE(std::holds_alternative<std::string>(text));
  EXPECT_EQ(std::get<std::string>(text),
            R"({"enabled":false,"state":"error","service":{"serviceName":"Kelvaro A\"B","serviceType":"_kelvaro._tcp.local.",)"
            R"("host":"10.0.0.2","port":8711,"deviceName":"A\"B","platform":"windows","pairing":"enabled",)"
            R"("pairingExpiresAt":99,"protocol":"websocket"},"txtRecords":[{"key":"pairingExpiresAt","value":"99"},)"
            R"({"key":"v","value":"1"}],"errorMessage":"mDNS discovery registration failed: x"})");
}

TEST(DiscoveryStatusJson, InvalidTextIsAnError) {
  DiscoveryStatus status;
  // The byte 0xFF cannot occur in UTF-8. The serializer reports an error rather than replacing it.
  status.service.device_name = "bad\xff";
  EXPECT_TRUE(std::holds_alternative<DiscoveryStatusError>(status.serialize()));
}

// The flag marks the first member of an object and leaves out the comma. The text is appended to
// what is there, and both braces are up to the caller.
TEST(DiscoveryStatusJson, StateMemberForCompactWriters) {
  std::string out = "{";
  write_discovery_state_compact(out, true, DiscoveryState::running);
  write_discovery_state_compact(out, false, DiscoveryState::error);
  EXPECT_EQ(out, R"({"state":"running","state":"error")");
}

}  // namespace
}  // namespace kelvaro
