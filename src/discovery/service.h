#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discovery/status.h"
#include "pairing/log_store.h"
#include "platform/mdns/responder.h"
#include "platform/net/network_interfaces.h"
#include "util/env.h"

namespace kelvaro {

// What the discovery service reaches outside itself; tests replace each part.
struct DiscoveryDependencies {
  std::shared_ptr<const Environment> environment = process_environment();
  InterfaceEnumerator enumerate_interfaces = enumerate_network_interfaces;
  MdnsResponderFactory create_responder = create_system_mdns_responder;
};

// Advertises the agent by mDNS/DNS-SD and keeps the status of that
// advertisement. A cheap handle: copies share one state behind one lock,
// which every operation holds from start to end (responder calls and log
// lines included). No operation fails; failures end up in the status and
// the log. A poisoned lock throws std::logic_error("discovery lock poisoned"),
// ending the calling thread or task.
class DiscoveryService {
 public:
  explicit DiscoveryService(LogStore logs, DiscoveryDependencies dependencies = {});

  DiscoveryStatus status() const;
  // Advertises (or, with discovery disabled, only rebuilds the stopped status).
  DiscoveryStatus start() const;
  // Shuts the responder down; always logs "mDNS discovery stopped.".
  DiscoveryStatus stop() const;
  // Stores the flag, then starts or stops.
  DiscoveryStatus set_enabled(bool enabled) const;
  // Stores the flag and shuts the responder down, silently.
  DiscoveryStatus stop_with_enabled(bool enabled) const;
  // Copies the pairing state into the TXT record; re-advertises only when it
  // changed while running.
  DiscoveryStatus set_pairing_state(bool pairing_enabled, std::optional<std::uint64_t> expires_at) const;
  // A present, non-blank override replaces the instance name; otherwise the
  // name derived from the device name returns.
  DiscoveryStatus set_service_name_override(const std::optional<std::string>& override_name) const;
  // Re-reads the LAN address; a change re-advertises only while the server
  // runs and discovery is enabled.
  DiscoveryStatus refresh_lan_address(bool server_running) const;

  // Test hook: the lock behaves as after a thread failed while holding it.
  void poison_for_test() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The monitor thread's body: logs the responder's renames and errors until
// its event channel closes, and passes on the daemon going away or coming
// back (the service turns them into its status).
void run_discovery_monitor(MdnsResponderHandle responder, LogStore logs,
                           std::function<void(const MdnsEvent&)> on_daemon_change = {});

}  // namespace kelvaro
