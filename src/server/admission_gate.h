#pragma once

// Bounds the connections whose phone is not known yet: from the moment they
// are accepted until they pair or authenticate a command. Peers that connect
// (with or without a WebSocket handshake) and then stay idle cannot lock the
// phones out; a known phone is bound by nothing here.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pairing/log_store.h"

namespace kelvaro {

class AdmissionGate {
 public:
  static constexpr std::size_t kPerAddress = 8;
  static constexpr std::size_t kTotal = 256;

  // Held by a connection until its phone is known; leaving it (or dropping
  // it) ends the connection's place at the gate.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();
    explicit operator bool() const { return gate_ != nullptr; }
    void leave();

   private:
    friend class AdmissionGate;
    struct Entry;
    Ticket(std::shared_ptr<AdmissionGate> gate, std::shared_ptr<Entry> entry)
        : gate_(std::move(gate)), entry_(std::move(entry)) {}
    std::shared_ptr<AdmissionGate> gate_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<AdmissionGate> create(LogStore logs, std::size_t per_address = kPerAddress,
                                               std::size_t total = kTotal);

  // Admits a connection from `address` (the peer's IP address as text). A
  // peer address that already has its share waiting is refused (an empty
  // ticket). When the gate is full in all, the oldest waiting connection is
  // told to give up through its `cancel` (called without the gate's lock
  // held) and the new one takes its place, so a phone can always connect.
  // The first refusal and the first eviction while any connection waits are
  // logged once each.
  Ticket admit(const std::string& address, std::function<void()> cancel);

  std::size_t waiting() const;

 private:
  AdmissionGate(LogStore logs, std::size_t per_address, std::size_t total)
      : logs_(std::move(logs)), per_address_(per_address), total_(total) {}
  void release(const std::shared_ptr<Ticket::Entry>& entry);

  LogStore logs_;
  const std::size_t per_address_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Ticket::Entry>> order_;  // oldest first
  std::unordered_map<std::string, std::size_t> per_peer_;
  bool refusal_logged_ = false;
  bool eviction_logged_ = false;
  std::weak_ptr<AdmissionGate> self_;
};

}  // namespace kelvaro
