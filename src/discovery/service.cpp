/*
 * Runs the mDNS advertisement as a small state machine behind one lock. Operations change the
 * runtime fields, then either call advertise(), which publishes what those fields describe, or
 * rebuild the stopped status from them. The first advertisement creates a responder and a detached
 * monitor thread; later ones reuse that responder until a stop discards it. The monitor reports
 * the daemon going away or coming back through on_daemon_event(), which takes the same lock and
 * therefore waits for an operation in progress.
 */
#include "discovery/service.h"

#include <stdexcept>
#include <thread>

#include "discovery/lan_address.h"
#include "util/guarded.h"
#include "util/text.h"

namespace kelvaro {
namespace {

// All state guarded by the lock. The status is a stored snapshot, so whoever changes another field
// must rebuild it before releasing the lock, or status() returns old values.
struct DiscoveryRuntime {
  DiscoveryStatus status;
  DiscoveryConfig config;
  std::string device_name;
  std::string platform;
  std::string lan_address;
  bool pairing_enabled = false;
  std::optional<std::uint64_t> pairing_expires_at;
  // Full name as given by the responder's service info. It is kept apart from the config because
  // the instance name there may already have changed when the old registration has to be removed.
  std::optional<std::string> registered_name;
  MdnsResponderHandle responder;
  // Registered, but the responder's daemon is away: published once it is back.
  bool waiting_for_daemon = false;

  // An advertisement is wanted and registered (published or waiting).
  bool advertising() const { return status.state == DiscoveryState::running || waiting_for_daemon; }

  DiscoveryServiceRecord service_record() const {
    return DiscoveryServiceRecord::create(config, device_name, platform, lan_address, pairing_enabled,
                                          pairing_expires_at);
  }

  // Copies the current fields into the record, so call it after changing them. It clears the TXT
  // records and any error text but leaves the responder alone.
  void set_stopped_status() {
    status = DiscoveryStatus{config.enabled, DiscoveryState::stopped, service_record(), {}, std::nullopt};
  }

  void unregister_current() {
    if (!registered_name) return;
    if (responder) responder->unregister(*registered_name);
    registered_name.reset();
  }

  // Unregistering comes first because it needs the responder. Once the handle is moved out, late
  // events from it no longer match the pointer test in on_daemon_event() and are ignored. Calling
  // this with no responder is harmless.
  void shutdown_daemon() {
    waiting_for_daemon = false;
    if (responder) {
      unregister_current();
      MdnsResponderHandle taken = std::move(responder);
      responder.reset();
      taken->shutdown();
    }
    registered_name.reset();
  }
};

// Shared by the status and the monitor's log line, so both show the same wording for one event.
std::string daemon_error_text(const std::string& message) { return "mDNS discovery error: " + message; }

std::vector<DiscoveryTxtRecord> txt_records_of(const std::vector<TxtProperty>& properties) {
  std::vector<DiscoveryTxtRecord> records;
  records.reserve(properties.size());
  for (const auto& [key, value] : properties) records.push_back({key, value});
  return records;
}

}  // namespace

// State shared by all copies of the handle. It must be owned by a shared_ptr, because advertise()
// calls shared_from_this() to give the monitor a weak reference.
struct DiscoveryService::Shared : std::enable_shared_from_this<DiscoveryService::Shared> {
  Shared(LogStore log_store, DiscoveryDependencies deps) : logs(std::move(log_store)), dependencies(std::move(deps)) {}

  LogStore logs;
  DiscoveryDependencies dependencies;
  Guarded<DiscoveryRuntime> runtime;

  Guarded<DiscoveryRuntime>::WriteGuard lock() {
    auto guard = runtime.write();
    if (!guard) throw std::logic_error("discovery lock poisoned");
    return std::move(*guard);
  }

  std::string choose_address() const { return select_lan_address(dependencies.enumerate_interfaces).address; }

  // Logs the message before moving it into the status. The responder is kept, so the next
  // advertise() can try again with it.
  void fail(DiscoveryRuntime& rt, std::string message, DiscoveryServiceRecord record,
            std::vector<DiscoveryTxtRecord> txt) {
    logs.error(LogCategory::discovery, message);
    rt.status = DiscoveryStatus{rt.config.enabled, DiscoveryState::error, std::move(record), std::move(txt),
                                std::move(message)};
  }

  // Registers the service as the runtime describes it; the lock is held.
  void advertise(DiscoveryRuntime& rt) {
    if (!rt.config.enabled) {
      rt.set_stopped_status();
      return;
    }
    // The address is chosen anew for each advertisement, so a start or a name change also picks up
    // a moved LAN address without waiting for the watch.
    rt.lan_address = choose_address();
    const auto properties = build_txt_properties(rt.device_name, rt.platform, rt.pairing_enabled,
                                                 rt.pairing_expires_at);
    // Record and TXT list are built before the responder is touched, so that an error status can
    // still show what was to be advertised.
    DiscoveryServiceRecord record = rt.service_record();
    std::vector<DiscoveryTxtRecord> txt = txt_records_of(properties);

    if (!rt.responder) {
      const std::shared_ptr<Shared> self = shared_from_this();
      auto created = dependencies.create_responder();
      if (auto* error = std::get_if<MdnsError>(&created)) {
        fail(rt, "mDNS discovery failed to start: " + error->message, std::move(record), std::move(txt));
        return;
      }
      MdnsResponderHandle responder = std::get<MdnsResponderHandle>(std::move(created));
      (void)responder->set_service_name_len_max(static_cast<std::uint8_t>(kMaxInstanceNameBytes));
      try {
        // The thread holds only a weak reference, so it does not keep the service state alive;
        // events after that state is gone skip the callback. The raw pointer serves only to tell
        // which responder an event came from.
        std::weak_ptr<Shared> weak_self = self;
        std::thread(run_discovery_monitor, responder, logs,
                    [weak_self, watched = responder.get()](const MdnsEvent& event) {
                      if (auto alive = weak_self.lock()) alive->on_daemon_event(watched, event);
                    })
            .detach();
      } catch (const std::system_error& e) {
        // Without a monitor nobody would hear of renames or errors: give up on
        // this responder and let the next advertisement try again.
        responder->shutdown();
        fail(rt, "mDNS discovery failed to start: " + std::string(e.what()), std::move(record), std::move(txt));
        return;
      }
      // Stored only after the thread has started, so a responder found in the runtime has had its
      // monitor thread launched.
      rt.responder = std::move(responder);
    }

    const std::string host_name = mdns_host_name(rt.device_name);
    auto described = rt.responder->service_info(rt.config.service_type, rt.config.instance_name, host_name,
                                                rt.lan_address, rt.config.port, txt_properties_to_map(properties));
    if (auto* error = std::get_if<MdnsError>(&described)) {
      fail(rt, "mDNS discovery service info error: " + error->message, std::move(record), std::move(txt));
      return;
    }
    MdnsServiceInfo info = std::get<MdnsServiceInfo>(std::move(described));
    info.limit_to_interfaces({rt.lan_address});
    const std::string full_name = info.full_name();

    // An empty registered name also differs, but then there is nothing to unregister. After an
    // override changes "Kelvaro Desk" to "Kelvaro Studio", the old entry is withdrawn before the
    // new one is registered; an unchanged name is registered again without being withdrawn.
    if (rt.registered_name != full_name) rt.unregister_current();
    if (auto error = rt.responder->register_service(info)) {
      fail(rt, "mDNS discovery registration failed: " + error->message, std::move(record), std::move(txt));
      return;
    }
    rt.registered_name = full_name;
    // Registration can succeed while the daemon is away. Asking here also covers a loss reported
    // while no name was registered, which on_daemon_event() drops.
    if (auto away = rt.responder->daemon_error()) {
      rt.waiting_for_daemon = true;
      fail(rt, daemon_error_text(away->message), std::move(record), std::move(txt));
      return;
    }
    rt.waiting_for_daemon = false;
    rt.status = DiscoveryStatus{rt.config.enabled, DiscoveryState::running, std::move(record), std::move(txt),
                                std::nullopt};
    log_advertising(rt);
  }

  void log_advertising(const DiscoveryRuntime& rt) {
    logs.info(LogCategory::discovery, "mDNS discovery advertising " + rt.config.service_type + " on " +
                                          rt.lan_address + ":" + std::to_string(rt.config.port) + ".");
  }

  // The monitor's report that the responder's daemon went away or is back.
  // The lost case is already logged by the monitor.
  void on_daemon_event(const MdnsResponder* from, const MdnsEvent& event) {
    auto rt = lock();
    // Drops events from a responder that has since been replaced or shut down, and those arriving
    // with nothing registered, so a late report cannot turn a stopped status into an error.
    if (rt->responder.get() != from || !rt->registered_name) return;
    if (event.kind == MdnsEvent::Kind::daemon_lost) {
      rt->waiting_for_daemon = true;
      // Service and TXT records are carried over, so the daemon's return can restore the running
      // status without registering again.
      rt->status = DiscoveryStatus{rt->config.enabled, DiscoveryState::error, rt->status.service,
                                   rt->status.txt_records, daemon_error_text(event.message)};
    } else if (event.kind == MdnsEvent::Kind::daemon_back && rt->waiting_for_daemon) {
      rt->waiting_for_daemon = false;
      rt->status = DiscoveryStatus{rt->config.enabled, DiscoveryState::running, rt->status.service,
                                   rt->status.txt_records, std::nullopt};
      log_advertising(*rt);
    }
  }
};

// The order matters: the config is derived from the device name, and the stopped status copies all
// the fields set before it. Nothing is advertised until an operation asks for it.
DiscoveryService::DiscoveryService(LogStore logs, DiscoveryDependencies dependencies)
    : shared_(std::make_shared<Shared>(std::move(logs), std::move(dependencies))) {
  auto rt = shared_->lock();
  rt->device_name = discovery_device_name(*shared_->dependencies.environment);
  rt->config = DiscoveryConfig::create(rt->device_name);
  rt->lan_address = shared_->choose_address();
  rt->platform = std::string(kDiscoveryPlatform);
  rt->set_stopped_status();
}

DiscoveryStatus DiscoveryService::status() const { return shared_->lock()->status; }

DiscoveryStatus DiscoveryService::start() const {
  auto rt = shared_->lock();
  shared_->advertise(*rt);
  return rt->status;
}

DiscoveryStatus DiscoveryService::stop() const {
  auto rt = shared_->lock();
  rt->shutdown_daemon();
  rt->set_stopped_status();
  shared_->logs.info(LogCategory::discovery, "mDNS discovery stopped.");
  return rt->status;
}

DiscoveryStatus DiscoveryService::set_enabled(bool enabled) const {
  // The temporary guard is released at the end of this statement, before start() or stop() takes
  // the lock itself.
  shared_->lock()->config.enabled = enabled;
  return enabled ? start() : stop();
}

DiscoveryStatus DiscoveryService::stop_with_enabled(bool enabled) const {
  auto rt = shared_->lock();
  rt->config.enabled = enabled;
  rt->shutdown_daemon();
  rt->set_stopped_status();
  return rt->status;
}

DiscoveryStatus DiscoveryService::set_pairing_state(bool pairing_enabled,
                                                    std::optional<std::uint64_t> expires_at) const {
  auto rt = shared_->lock();
  // Waiting for the daemon counts as advertising, so an unchanged pairing state does not cause
  // another registration during an outage. Any other error does not count: the values are then
  // only stored for the next advertise().
  const bool running = rt->advertising();
  if (running && pairing_enabled == rt->pairing_enabled && expires_at == rt->pairing_expires_at) return rt->status;
  rt->pairing_enabled = pairing_enabled;
  rt->pairing_expires_at = expires_at;
  if (!running) {
    rt->set_stopped_status();
  } else {
    shared_->logs.info(LogCategory::discovery, "mDNS discovery pairing TXT records updated.");
    shared_->advertise(*rt);
  }
  return rt->status;
}

// The override itself is not stored, only the name made from it: "Studio" gives "Kelvaro Studio",
// and a later call with no value or only blanks derives the name from the device again.
DiscoveryStatus DiscoveryService::set_service_name_override(const std::optional<std::string>& override_name) const {
  auto rt = shared_->lock();
  if (override_name && !is_blank(*override_name)) {
    rt->config.instance_name = mdns_instance_name(trim(*override_name));
  } else {
    rt->config.instance_name = mdns_instance_name(rt->device_name);
  }
  if (rt->advertising()) {
    shared_->advertise(*rt);
  } else {
    rt->set_stopped_status();
  }
  return rt->status;
}

DiscoveryStatus DiscoveryService::refresh_lan_address(bool server_running) const {
  // Interfaces are read before the lock is taken, so a slow enumeration does not hold up other
  // callers.
  std::string address = shared_->choose_address();
  auto rt = shared_->lock();
  if (address == rt->lan_address) return rt->status;
  std::string previous = std::exchange(rt->lan_address, std::move(address));
  // This does not ask whether an advertisement is up, so an address change also retries one that
  // failed earlier. An unchanged address returned above and retries nothing.
  if (server_running && rt->config.enabled) {
    shared_->logs.info(LogCategory::discovery, "LAN address changed from " + previous + " to " + rt->lan_address +
                                                   "; refreshing mDNS discovery.");
    shared_->advertise(*rt);
  } else {
    rt->set_stopped_status();
  }
  return rt->status;
}

void DiscoveryService::poison_for_test() const { shared_->runtime.poison(); }

void run_discovery_monitor(MdnsResponderHandle responder, LogStore logs,
                           std::function<void(const MdnsEvent&)> on_daemon_change) {
  auto subscribed = responder->monitor();
  auto* channel = std::get_if<std::shared_ptr<MdnsEventChannel>>(&subscribed);
  if (channel == nullptr) {
    logs.warn(LogCategory::discovery, "mDNS discovery monitor could not be started.");
    return;
  }
  // Blocks between events and ends when receive() yields none. The thread's own handle keeps the
  // responder alive until then.
  while (auto event = (*channel)->receive()) {
    // The status changes before the line is logged: whoever reads the line
    // then finds the status that goes with it.
    if ((event->kind == MdnsEvent::Kind::daemon_lost || event->kind == MdnsEvent::Kind::daemon_back) &&
        on_daemon_change) {
      on_daemon_change(*event);
    }
    if (event->kind == MdnsEvent::Kind::renamed) {
      logs.warn(LogCategory::discovery,
                "mDNS discovery renamed service from " + event->old_name + " to " + event->new_name + ".");
    } else if (event->kind == MdnsEvent::Kind::error || event->kind == MdnsEvent::Kind::daemon_lost) {
      logs.error(LogCategory::discovery, daemon_error_text(event->message));
    }
  }
  responder.reset();
}

}  // namespace kelvaro
