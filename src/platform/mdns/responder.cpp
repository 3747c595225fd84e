/*
 * Provides the blocking event queue between a responder and its readers, and the validation that
 * turns raw arguments into a service description. Producers push events and finally close the
 * queue; readers loop on receive until it returns nothing. Validation stops at the first broken
 * rule and returns its text.
 */
#include "platform/mdns/responder.h"

#include <array>

#include "platform/net/network_interfaces.h"

namespace kelvaro {

void MdnsEventChannel::push(MdnsEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    events_.push_back(std::move(event));
  }
  ready_.notify_all();
}

void MdnsEventChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<MdnsEvent> MdnsEventChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !events_.empty(); });
  // Waking with an empty queue means the channel is closed. Events queued before close are still
  // handed out first.
  if (events_.empty()) return std::nullopt;
  MdnsEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool MdnsEventChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::variant<MdnsServiceInfo, MdnsError> check_service_info(std::string_view service_type,
                                                            std::string_view instance_name,
                                                            std::string_view host_name, std::string_view address,
                                                            std::uint16_t port,
                                                            std::map<std::string, std::string> properties,
                                                            std::size_t max_name_length) {
  if (!service_type.ends_with(".local.") || !service_type.starts_with("_")) {
    return MdnsError{"service type must be of the form _name._proto.local.: " + std::string(service_type)};
  }
  if (instance_name.empty()) return MdnsError{"instance name is empty"};
  if (instance_name.size() > max_name_length) {
    return MdnsError{"instance name longer than " + std::to_string(max_name_length) + " bytes"};
  }
  // ".local." is 7 bytes, so the size test rejects a bare suffix; "a.local." with 8 passes.
  if (!host_name.ends_with(".local.") || host_name.size() <= 7) {
    return MdnsError{"host name must end with .local.: " + std::string(host_name)};
  }
  // The parsed bytes are discarded; the description keeps the address as text.
  std::array<std::uint8_t, 4> ip{};
  if (!parse_ipv4(address, ip)) return MdnsError{"not an IPv4 address: " + std::string(address)};
  for (const auto& [key, value] : properties) {
    if (key.empty()) return MdnsError{"empty TXT property key"};
    for (const char c : key) {
      // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
      // 0x7e).
      if (c < 0x20 || c > 0x7e || c == '=') return MdnsError{"invalid TXT property key: " + key};
    }
    // The 1 is the "=" between them: a 5-byte key leaves room for a 249-byte value.
    if (key.size() + 1 + value.size() > 255) return MdnsError{"TXT property too long: " + key};
  }
  MdnsServiceInfo info;
  info.service_type = std::string(service_type);
  info.instance_name = std::string(instance_name);
  info.host_name = std::string(host_name);
  info.address = std::string(address);
  info.port = port;
  info.properties = std::move(properties);
  return info;
}

}  // namespace kelvaro
