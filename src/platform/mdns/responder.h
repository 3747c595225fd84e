#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvaro {

// A failure of the responder, as a text.
struct MdnsError {
  std::string message;

  bool operator==(const MdnsError&) const = default;
};

// One service to advertise. Built by `MdnsResponder::service_info`, which
// checks it; the full name is "<instance>.<service type>".
struct MdnsServiceInfo {
  std::string service_type;   // "_name._tcp.local."
  std::string instance_name;
  std::string host_name;      // "host.local."
  std::string address;        // dotted-decimal IPv4
  std::uint16_t port = 0;
  std::map<std::string, std::string> properties;
  // Addresses whose interfaces carry the advertisement; empty means every one.
  std::vector<std::string> interface_addresses;

  std::string full_name() const { return instance_name + "." + service_type; }
  void limit_to_interfaces(std::vector<std::string> addresses) { interface_addresses = std::move(addresses); }

  bool operator==(const MdnsServiceInfo&) const = default;
};

// What the responder reports about itself.
struct MdnsEvent {
  // daemon_lost: the responder's daemon went away (message: why); what is
  // registered is kept and published again once it is back (daemon_back).
  enum class Kind { renamed, error, daemon_lost, daemon_back, other };
  Kind kind = Kind::other;
  std::string old_name;  // renamed: the full names before and after
  std::string new_name;
  std::string message;   // error: its text

  static MdnsEvent renamed(std::string old_full, std::string new_full) {
    return {Kind::renamed, std::move(old_full), std::move(new_full), {}};
  }
  static MdnsEvent error(std::string text) { return {Kind::error, {}, {}, std::move(text)}; }
  static MdnsEvent daemon_lost(std::string text) { return {Kind::daemon_lost, {}, {}, std::move(text)}; }
  static MdnsEvent daemon_back() { return {Kind::daemon_back, {}, {}, {}}; }

  bool operator==(const MdnsEvent&) const = default;
};

// A queue of events with one or more readers; closing it wakes every reader
// once the queued events are drained.
class MdnsEventChannel {
 public:
  void push(MdnsEvent event);
  void close();
  // The next event, blocking; nothing once the channel is closed and empty.
  std::optional<MdnsEvent> receive();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<MdnsEvent> events_;
  bool closed_ = false;
};

// An mDNS/DNS-SD responder that runs on threads of its own. Handles are
// shared pointers: every copy addresses the same responder, from any thread.
class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;

  // Longest instance name the responder accepts from now on.
  virtual std::optional<MdnsError> set_service_name_len_max(std::uint8_t length) = 0;
  // Checks and builds a service description.
  virtual std::variant<MdnsServiceInfo, MdnsError> service_info(std::string_view service_type,
                                                                std::string_view instance_name,
                                                                std::string_view host_name, std::string_view address,
                                                                std::uint16_t port,
                                                                std::map<std::string, std::string> properties) = 0;
  // Registers the description; a full name already registered is replaced.
  // While the daemon is away the registration is kept and published once it
  // is back.
  virtual std::optional<MdnsError> register_service(const MdnsServiceInfo& info) = 0;
  // Why nothing is published now (the daemon went away), or nothing.
  virtual std::optional<MdnsError> daemon_error() = 0;
  // Withdraws a full name; not awaited, errors ignored.
  virtual void unregister(const std::string& full_name) = 0;
  // A channel of renames and errors; it closes on shutdown.
  virtual std::variant<std::shared_ptr<MdnsEventChannel>, MdnsError> monitor() = 0;
  // Withdraws everything and stops; not awaited, errors ignored.
  virtual void shutdown() = 0;
};

using MdnsResponderHandle = std::shared_ptr<MdnsResponder>;
using MdnsResponderFactory = std::function<std::variant<MdnsResponderHandle, MdnsError>()>;

// The checks every responder applies to a description: the service type and
// host name end in ".local.", the instance name is not empty and fits
// `max_name_length`, the address is dotted-decimal IPv4, and each property key
// is printable ASCII without "=" and each "key=value" fits 255 bytes.
std::variant<MdnsServiceInfo, MdnsError> check_service_info(std::string_view service_type,
                                                            std::string_view instance_name,
                                                            std::string_view host_name, std::string_view address,
                                                            std::uint16_t port,
                                                            std::map<std::string, std::string> properties,
                                                            std::size_t max_name_length);

// The system responder (the Avahi daemon through its client library);
// creation fails when no daemon answers. A daemon that goes away later is
// waited for, and what was registered is published again when it is back.
std::variant<MdnsResponderHandle, MdnsError> create_system_mdns_responder();

}  // namespace kelvaro
