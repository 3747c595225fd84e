/*
 * Imitates an mDNS responder in memory, with one mutex guarding its state. Apart from
 * daemon_error, calls made through the responder interface append a line to a log before any
 * configured failure is looked at, so refused attempts show up too. Accepted registrations go into
 * both a history and a map of what is current, and events reach readers through the channels that
 * monitor hands out. A companion factory creates the responders and shares its state with the
 * callable it returns.
 */
#include "platform/mdns/recording_responder.h"

namespace kelvaro {

std::optional<MdnsError> RecordingMdnsResponder::set_service_name_len_max(std::uint8_t length) {
  std::lock_guard lock(mutex_);
  // to_string promotes the uint8_t to int, so a length of 63 is logged as digits and not as a
  // character.
  calls_.push_back("set_service_name_len_max " + std::to_string(length));
  max_name_length_ = length;
  return std::nullopt;
}

std::variant<MdnsServiceInfo, MdnsError> RecordingMdnsResponder::service_info(
    std::string_view service_type, std::string_view instance_name, std::string_view host_name,
    std::string_view address, std::uint16_t port, std::map<std::string, std::string> properties) {
  std::lock_guard lock(mutex_);
  calls_.push_back("service_info " + std::string(instance_name));
  // A configured failure wins over the checks, so even valid arguments get this error.
  if (fail_service_info_) return MdnsError{*fail_service_info_};
  return check_service_info(service_type, instance_name, host_name, address, port, std::move(properties),
                            max_name_length_);
}

std::optional<MdnsError> RecordingMdnsResponder::register_service(const MdnsServiceInfo& info) {
  std::lock_guard lock(mutex_);
  calls_.push_back("register " + info.full_name());
  if (fail_register_) return MdnsError{*fail_register_};
  // A refused registration reaches neither container. Registering one full name twice leaves two
  // entries in this history but one in the map, holding the later description.
  registrations_.push_back(info);
  registered_[info.full_name()] = info;
  return std::nullopt;
}

void RecordingMdnsResponder::unregister(const std::string& full_name) {
  std::lock_guard lock(mutex_);
  calls_.push_back("unregister " + full_name);
  registered_.erase(full_name);
}

std::variant<std::shared_ptr<MdnsEventChannel>, MdnsError> RecordingMdnsResponder::monitor() {
  std::lock_guard lock(mutex_);
  calls_.push_back("monitor");
  if (fail_monitor_) return MdnsError{*fail_monitor_};
  auto channel = std::make_shared<MdnsEventChannel>();
  // A channel opened after shutdown starts closed, so its reader gets nothing back instead of
  // blocking forever.
  if (shut_down_) channel->close();
  channels_.push_back(channel);
  return channel;
}

void RecordingMdnsResponder::shutdown() {
  std::lock_guard lock(mutex_);
  calls_.push_back("shutdown");
  shut_down_ = true;
  registered_.clear();
  for (auto& channel : channels_) channel->close();
}

std::vector<std::string> RecordingMdnsResponder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<MdnsServiceInfo> RecordingMdnsResponder::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::map<std::string, MdnsServiceInfo> RecordingMdnsResponder::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool RecordingMdnsResponder::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

void RecordingMdnsResponder::fail_service_info(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_service_info_ = std::move(message);
}

void RecordingMdnsResponder::fail_register(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_register_ = std::move(message);
}

void RecordingMdnsResponder::fail_monitor(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  fail_monitor_ = std::move(message);
}

void RecordingMdnsResponder::set_daemon_error(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  daemon_error_ = std::move(message);
}

std::optional<MdnsError> RecordingMdnsResponder::daemon_error() {
  std::lock_guard lock(mutex_);
  if (!daemon_error_) return std::nullopt;
  return MdnsError{*daemon_error_};
}

void RecordingMdnsResponder::emit(const MdnsEvent& event) {
  std::lock_guard lock(mutex_);
  // Each channel queues its own copy; a closed one drops it. The channel's lock is taken while
  // mutex_ is held.
  for (auto& channel : channels_) channel->push(event);
}

MdnsResponderFactory RecordingMdnsFactory::factory() {
  // Capturing the shared_ptr by value, not this, lets the callable outlive the factory object
  // while both use the same state.
  return [shared = shared_]() -> std::variant<MdnsResponderHandle, MdnsError> {
    std::lock_guard lock(shared->mutex);
    // Counted before the failure check: three calls with one failing give three attempts but two
    // created responders.
    ++shared->attempts;
    if (shared->fail) return MdnsError{*shared->fail};
    auto responder = std::make_shared<RecordingMdnsResponder>();
    shared->created.push_back(responder);
    return MdnsResponderHandle(responder);
  };
}

void RecordingMdnsFactory::fail_create(std::optional<std::string> message) {
  std::lock_guard lock(shared_->mutex);
  shared_->fail = std::move(message);
}

std::vector<std::shared_ptr<RecordingMdnsResponder>> RecordingMdnsFactory::created() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->created;
}

std::size_t RecordingMdnsFactory::create_attempts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->attempts;
}

}  // namespace kelvaro
