#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mdns/responder.h"

namespace kelvaro {

// A responder for tests: records every call as a line of text, keeps what is
// registered, can be told to fail each step and can deliver events.
class RecordingMdnsResponder final : public MdnsResponder {
 public:
  std::optional<MdnsError> set_service_name_len_max(std::uint8_t length) override;
  std::variant<MdnsServiceInfo, MdnsError> service_info(std::string_view service_type, std::string_view instance_name,
                                                        std::string_view host_name, std::string_view address,
                                                        std::uint16_t port,
                                                        std::map<std::string, std::string> properties) override;
  std::optional<MdnsError> register_service(const MdnsServiceInfo& info) override;
  std::optional<MdnsError> daemon_error() override;
  void unregister(const std::string& full_name) override;
  std::variant<std::shared_ptr<MdnsEventChannel>, MdnsError> monitor() override;
  void shutdown() override;

  // Lines such as "register Kelvaro PC._kelvaro._tcp.local.", oldest first.
  std::vector<std::string> calls() const;
  // Every description passed to register_service, oldest first.
  std::vector<MdnsServiceInfo> registrations() const;
  // What is registered now, by full name.
  std::map<std::string, MdnsServiceInfo> registered() const;
  bool is_shut_down() const;

  // Failures for the following calls (until cleared with nullopt).
  void fail_service_info(std::optional<std::string> message);
  void fail_register(std::optional<std::string> message);
  void fail_monitor(std::optional<std::string> message);
  // What daemon_error reports (nothing once cleared with nullopt).
  void set_daemon_error(std::optional<std::string> message);

  // Delivers an event to every monitor channel.
  void emit(const MdnsEvent& event);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<MdnsServiceInfo> registrations_;
  std::map<std::string, MdnsServiceInfo> registered_;
  std::vector<std::shared_ptr<MdnsEventChannel>> channels_;
  std::size_t max_name_length_ = 63;
  bool shut_down_ = false;
  std::optional<std::string> fail_service_info_;
  std::optional<std::string> fail_register_;
  std::optional<std::string> fail_monitor_;
  std::optional<std::string> daemon_error_;
};

// Hands out recording responders and keeps them for the test to inspect.
class RecordingMdnsFactory {
 public:
  MdnsResponderFactory factory();

  // Makes the following creations fail (until cleared with nullopt).
  void fail_create(std::optional<std::string> message);
  std::vector<std::shared_ptr<RecordingMdnsResponder>> created() const;
  std::size_t create_attempts() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::shared_ptr<RecordingMdnsResponder>> created;
    std::size_t attempts = 0;
    std::optional<std::string> fail;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kelvaro
