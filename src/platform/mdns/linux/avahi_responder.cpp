// The responder on Linux: the system's Avahi daemon, driven through
// libavahi-client on Avahi's own threaded event loop.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <array>
#include <mutex>
#include <vector>

#include "platform/mdns/responder.h"
#include "platform/net/network_interfaces.h"
#include "platform/process/descriptors.h"

namespace kelvaro {
namespace {

// "_kelvaro._tcp.local." -> type "_kelvaro._tcp", domain "local".
void split_service_type(const std::string& full, std::string& type, std::string& domain) {
  std::string text = full;
  if (!text.empty() && text.back() == '.') text.pop_back();
  const auto proto = text.find("._");
  const auto end = proto == std::string::npos ? std::string::npos : text.find('.', proto + 2);
  if (end == std::string::npos) {
    type = text;
    domain = "local";
    return;
  }
  type = text.substr(0, end);
  domain = text.substr(end + 1);
}

std::string without_final_dot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The index of the interface that holds `address`, or AVAHI_IF_UNSPEC when
// the description is not limited.
std::variant<AvahiIfIndex, MdnsError> interface_index(const MdnsServiceInfo& info) {
  if (info.interface_addresses.empty()) return AvahiIfIndex{AVAHI_IF_UNSPEC};
  const InterfaceEnumeration listed = enumerate_network_interfaces();
  const auto* entries = std::get_if<std::vector<InterfaceAddress>>(&listed);
  if (entries == nullptr) return MdnsError{std::get<InterfaceError>(listed).message};
  for (const auto& wanted : info.interface_addresses) {
    std::array<std::uint8_t, 4> ip{};
    if (!parse_ipv4(wanted, ip)) continue;
    for (const auto& entry : *entries) {
      if (entry.family != InterfaceAddress::Family::ipv4 || entry.ipv4() != ip) continue;
      const unsigned index = if_nametoindex(entry.name.c_str());
      if (index != 0) return static_cast<AvahiIfIndex>(index);
    }
  }
  return MdnsError{"no network interface holds " + info.interface_addresses.front()};
}

class AvahiResponder;

// One registration: the description as asked for, the names in use (changed
// by collisions) and its entry group.
struct Registration {
  AvahiResponder* owner = nullptr;
  MdnsServiceInfo info;
  std::string current_name;
  std::string current_host;  // without the final dot
  int collisions = 0;        // since the group was last established
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  AvahiEntryGroup* group = nullptr;
};

class AvahiResponder final : public MdnsResponder {
 public:
  ~AvahiResponder() override { shutdown(); }

  static std::variant<MdnsResponderHandle, MdnsError> create() {
    auto responder = std::shared_ptr<AvahiResponder>(new AvahiResponder());
    responder->poll_ = avahi_threaded_poll_new();
    // Its wake-up pipe is opened without close-on-exec.
    mark_descriptors_close_on_exec();
    if (responder->poll_ == nullptr) {
      // Nothing to stop: the destructor must not touch the missing loop.
      responder->stopped_ = true;
      return MdnsError{"could not create the Avahi event loop"};
    }
    const AvahiPoll* api = avahi_threaded_poll_get(responder->poll_);
    int error = 0;
    // NO_FAIL: the client outlives the daemon (see on_client).
    responder->client_ =
        avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, &AvahiResponder::on_client, responder.get(), &error);
    if (responder->client_ != nullptr && avahi_client_get_state(responder->client_) == AVAHI_CLIENT_CONNECTING) {
      // No daemon at all at creation is still a failure to start.
      avahi_client_free(responder->client_);
      responder->client_ = nullptr;
      error = AVAHI_ERR_NO_DAEMON;
    }
    if (responder->client_ == nullptr) {
      avahi_threaded_poll_free(responder->poll_);
      responder->poll_ = nullptr;
      responder->stopped_ = true;
      return MdnsError{avahi_strerror(error)};
    }
    responder->reconnect_ = api->timeout_new(api, nullptr, &AvahiResponder::on_reconnect, responder.get());
    if (avahi_threaded_poll_start(responder->poll_) < 0) {
      avahi_client_free(responder->client_);
      avahi_threaded_poll_free(responder->poll_);
      responder->client_ = nullptr;
      responder->poll_ = nullptr;
      responder->stopped_ = true;
      return MdnsError{"could not start the Avahi event loop"};
    }
    return MdnsResponderHandle(responder);
  }

  std::optional<MdnsError> set_service_name_len_max(std::uint8_t length) override {
    std::lock_guard api(api_mutex_);
    // Avahi itself allows 63 bytes per label.
    if (length == 0 || length > 63) return MdnsError{"service name length out of range"};
    max_name_length_ = length;
    return std::nullopt;
  }

  std::variant<MdnsServiceInfo, MdnsError> service_info(std::string_view service_type, std::string_view instance_name,
                                                        std::string_view host_name, std::string_view address,
                                                        std::uint16_t port,
                                                        std::map<std::string, std::string> properties) override {
    std::size_t max_length = 0;
    {
      std::lock_guard api(api_mutex_);
      max_length = max_name_length_;
    }
    return check_service_info(service_type, instance_name, host_name, address, port, std::move(properties),
                              max_length);
  }

  std::optional<MdnsError> register_service(const MdnsServiceInfo& info) override {
    auto index = interface_index(info);
    if (auto* error = std::get_if<MdnsError>(&index)) return *error;
    std::lock_guard api(api_mutex_);
    if (stopped_) return MdnsError{"the responder is shut down"};
    PollLock lock(poll_);

    const std::string full_name = info.full_name();
    auto& slot = registrations_[full_name];
    if (!slot) {
      slot = std::make_unique<Registration>();
      slot->owner = this;
      slot->current_name = info.instance_name;
    }
    Registration& entry = *slot;
    const bool only_txt_changed = entry.group != nullptr && !avahi_entry_group_is_empty(entry.group) &&
                                  entry.interface == std::get<AvahiIfIndex>(index) &&
                                  entry.info.host_name == info.host_name && entry.info.address == info.address &&
                                  entry.info.port == info.port;
    if (entry.current_host.empty() || entry.info.host_name != info.host_name) {
      entry.current_host = without_final_dot(info.host_name);
    }
    entry.info = info;
    entry.interface = std::get<AvahiIfIndex>(index);

    if (!daemon_error_.empty()) {
      // Published once the daemon is back (see on_client).
      return std::nullopt;
    }
    if (entry.group == nullptr) {
      entry.group = avahi_entry_group_new(client_, &AvahiResponder::on_group, &entry);
      if (entry.group == nullptr) {
        const std::string text = avahi_strerror(avahi_client_errno(client_));
        registrations_.erase(full_name);
        return MdnsError{text};
      }
    }
    if (avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) {
      // Published once the daemon is running again (see on_client).
      avahi_entry_group_reset(entry.group);
      return std::nullopt;
    }
    int result = 0;
    if (only_txt_changed) {
      result = update_txt(entry);
      if (result >= 0) return std::nullopt;
    }
    avahi_entry_group_reset(entry.group);
    result = publish(entry);
    if (result < 0) {
      const std::string text = avahi_strerror(result);
      avahi_entry_group_free(entry.group);
      registrations_.erase(full_name);
      return MdnsError{text};
    }
    return std::nullopt;
  }

  void unregister(const std::string& full_name) override {
    std::lock_guard api(api_mutex_);
    if (stopped_) return;
    PollLock lock(poll_);
    const auto found = registrations_.find(full_name);
    if (found == registrations_.end()) return;
    if (found->second->group != nullptr) avahi_entry_group_free(found->second->group);
    registrations_.erase(found);
  }

  std::optional<MdnsError> daemon_error() override {
    std::lock_guard api(api_mutex_);
    if (stopped_) return std::nullopt;
    PollLock lock(poll_);
    if (daemon_error_.empty()) return std::nullopt;
    return MdnsError{daemon_error_};
  }

  std::variant<std::shared_ptr<MdnsEventChannel>, MdnsError> monitor() override {
    std::lock_guard api(api_mutex_);
    auto channel = std::make_shared<MdnsEventChannel>();
    // A late subscriber of a stopped responder sees its channel closed.
    if (stopped_) {
      channel->close();
      return channel;
    }
    PollLock lock(poll_);
    channels_.push_back(channel);
    return channel;
  }

  void shutdown() override {
    std::lock_guard api(api_mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Joins Avahi's thread; the callbacks never take api_mutex_.
    avahi_threaded_poll_stop(poll_);
    for (auto& [name, entry] : registrations_) {
      if (entry->group != nullptr) avahi_entry_group_free(entry->group);
    }
    registrations_.clear();
    if (client_ != nullptr) avahi_client_free(client_);
    if (reconnect_ != nullptr) avahi_threaded_poll_get(poll_)->timeout_free(reconnect_);
    reconnect_ = nullptr;
    avahi_threaded_poll_free(poll_);
    client_ = nullptr;
    poll_ = nullptr;
    for (auto& channel : channels_) channel->close();
    channels_.clear();
  }

 private:
  class PollLock {
   public:
    explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~PollLock() { avahi_threaded_poll_unlock(poll_); }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

   private:
    AvahiThreadedPoll* poll_;
  };

  AvahiResponder() = default;

  static AvahiStringList* txt_list(const MdnsServiceInfo& info) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : info.properties) {
      list = avahi_string_list_add_pair_arbitrary(list, key.c_str(), reinterpret_cast<const std::uint8_t*>(value.data()),
                                                  value.size());
    }
    return list;
  }

  int update_txt(Registration& entry) {
    std::string type;
    std::string domain;
    split_service_type(entry.info.service_type, type, domain);
    AvahiStringList* txt = txt_list(entry.info);
    const int result = avahi_entry_group_update_service_txt_strlst(
        entry.group, entry.interface, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_COOKIE, entry.current_name.c_str(),
        type.c_str(), domain.c_str(), txt);
    avahi_string_list_free(txt);
    return result;
  }

  // Adds the host's address record (unless it is the daemon's own name) and
  // the service to the group's empty state, then commits.
  int publish(Registration& entry) {
    std::string type;
    std::string domain;
    split_service_type(entry.info.service_type, type, domain);
    const std::string& host = entry.current_host;
    const char* own_host = avahi_client_get_host_name_fqdn(client_);
    if (own_host == nullptr || host != own_host) {
      AvahiAddress address{};
      if (avahi_address_parse(entry.info.address.c_str(), AVAHI_PROTO_INET, &address) == nullptr) {
        return AVAHI_ERR_INVALID_ADDRESS;
      }
      // No reverse record: the daemon already answers for its own address.
      const int added = avahi_entry_group_add_address(entry.group, entry.interface, AVAHI_PROTO_INET,
                                                      AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
      if (added < 0) return added;
    }
    AvahiStringList* txt = txt_list(entry.info);
    int result = avahi_entry_group_add_service_strlst(entry.group, entry.interface, AVAHI_PROTO_INET,
                                                      AVAHI_PUBLISH_NO_COOKIE, entry.current_name.c_str(),
                                                      type.c_str(), domain.c_str(), host.c_str(), entry.info.port, txt);
    avahi_string_list_free(txt);
    if (result < 0) return result;
    return avahi_entry_group_commit(entry.group);
  }

  void emit(const MdnsEvent& event) {
    for (auto& channel : channels_) channel->push(event);
  }

  // Runs on Avahi's thread with the poll lock held.
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    auto* entry = static_cast<Registration*>(data);
    AvahiResponder* self = entry->owner;
    if (entry->group != nullptr && entry->group != group) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      const std::string old_full = entry->current_name + "." + entry->info.service_type;
      char* alternative = avahi_alternative_service_name(entry->current_name.c_str());
      entry->current_name = alternative;
      avahi_free(alternative);
      // A second collision in a row means the host name is taken too (another
      // computer with the same name): move it as well, or this never ends.
      if (++entry->collisions >= 2) {
        const std::string label = entry->current_host.substr(0, entry->current_host.find('.'));
        const std::string rest = entry->current_host.substr(label.size());
        char* host = avahi_alternative_host_name(label.c_str());
        entry->current_host = host + rest;
        avahi_free(host);
      }
      avahi_entry_group_reset(group);
      entry->group = group;
      const int result = self->publish(*entry);
      self->emit(MdnsEvent::renamed(old_full, entry->current_name + "." + entry->info.service_type));
      if (result < 0) self->emit(MdnsEvent::error(avahi_strerror(result)));
    } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      entry->collisions = 0;
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      // A daemon that went away is reported once, by the client.
      if (!self->daemon_error_.empty()) return;
      self->emit(MdnsEvent::error(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))));
    }
  }

  // Runs on Avahi's thread with the poll lock held (or inside avahi_client_new).
  static void on_client(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<AvahiResponder*>(data);
    // A client made by a reconnect reports before avahi_client_new returns.
    self->client_ = client;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING: {
        const bool was_lost = !self->daemon_error_.empty();
        self->daemon_error_.clear();
        // Publish what waited for the daemon, or what a host rename withdrew.
        for (auto& [name, entry] : self->registrations_) {
          if (entry->group == nullptr) {
            entry->group = avahi_entry_group_new(client, &AvahiResponder::on_group, entry.get());
            if (entry->group == nullptr) {
              self->emit(MdnsEvent::error(avahi_strerror(avahi_client_errno(client))));
              continue;
            }
          }
          if (!avahi_entry_group_is_empty(entry->group)) continue;
          const int result = self->publish(*entry);
          if (result < 0) self->emit(MdnsEvent::error(avahi_strerror(result)));
        }
        if (was_lost) self->emit(MdnsEvent::daemon_back());
        break;
      }
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        for (auto& [name, entry] : self->registrations_) {
          if (entry->group != nullptr) avahi_entry_group_reset(entry->group);
        }
        break;
      case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(client);
        if (error != AVAHI_ERR_DISCONNECTED) {
          self->emit(MdnsEvent::error(avahi_strerror(error)));
          break;
        }
        // The daemon went away (stopped or restarted). This client is done
        // for; a new one, made outside this callback, waits for the daemon.
        if (self->daemon_error_.empty()) {
          self->daemon_error_ = avahi_strerror(error);
          self->emit(MdnsEvent::daemon_lost(self->daemon_error_));
        }
        self->schedule_reconnect(0);
        break;
      }
      case AVAHI_CLIENT_CONNECTING:
        // Waiting for the daemon after a reconnect.
        if (self->daemon_error_.empty()) self->daemon_error_ = avahi_strerror(AVAHI_ERR_NO_DAEMON);
        break;
    }
  }

  void schedule_reconnect(int delay_seconds) {
    struct timeval when {};
    avahi_elapse_time(&when, static_cast<unsigned>(delay_seconds) * 1000, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(reconnect_, &when);
  }

  // Runs on Avahi's thread with the poll lock held: replaces the failed client
  // by one that waits for the daemon. Its groups went with it; every
  // registration gets a new group once the daemon runs (see on_client).
  static void on_reconnect(AvahiTimeout*, void* data) {
    auto* self = static_cast<AvahiResponder*>(data);
    avahi_threaded_poll_get(self->poll_)->timeout_update(self->reconnect_, nullptr);
    for (auto& [name, entry] : self->registrations_) entry->group = nullptr;
    if (self->client_ != nullptr) avahi_client_free(self->client_);
    self->client_ = nullptr;
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(self->poll_), AVAHI_CLIENT_NO_FAIL,
                                           &AvahiResponder::on_client, self, &error);
    if (client == nullptr) {
      // No system bus either: try again shortly.
      self->emit(MdnsEvent::error(avahi_strerror(error)));
      self->schedule_reconnect(kReconnectRetrySeconds);
      return;
    }
    self->client_ = client;
  }

  std::mutex api_mutex_;
  bool stopped_ = false;
  std::size_t max_name_length_ = 63;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  // Fires to replace a client whose daemon went away.
  AvahiTimeout* reconnect_ = nullptr;
  // Why nothing is published: set while the daemon is away.
  std::string daemon_error_;
  static constexpr int kReconnectRetrySeconds = 5;
  std::map<std::string, std::unique_ptr<Registration>> registrations_;
  std::vector<std::shared_ptr<MdnsEventChannel>> channels_;
};

}  // namespace

std::variant<MdnsResponderHandle, MdnsError> create_system_mdns_responder() { return AvahiResponder::create(); }

}  // namespace kelvaro
