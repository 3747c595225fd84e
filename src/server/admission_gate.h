#pragma once

// Counts the connections whose phone is not known yet: from the moment they
// are accepted until they pair or authenticate a command. While fewer than
// its capacity wait, the gate limits nothing: any number of them from one
// address, idle for as long as they like. Once the capacity is reached the
// server is under pressure, and each new connection takes the place of the
// oldest connection of the address that holds the most, so a crowd's own
// connections give way first and a phone alone at its address last. A known
// phone is never counted and never gives way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "pairing/log_store.h"

namespace kelvaro {

class AdmissionGate {
 public:
  // At most this many unknown connections, whatever the descriptor limit: a
  // waiting connection costs memory as well.
  static constexpr std::size_t kMaxCapacity = 4096;

  // A quarter of the descriptors the process may hold, at most kMaxCapacity:
  // the rest stays for known phones, connections that are giving way or
  // closing, and the agent's own files (a paired phone's save among them).
  static std::size_t capacity_for(std::uint64_t descriptor_limit);

  // Held by a connection until its phone is known; leaving it (or dropping
  // it) takes the connection off the count.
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

  static std::shared_ptr<AdmissionGate> create(LogStore logs, std::size_t capacity);

  // Counts a connection from `address` (the peer's IP address as text) and
  // returns its ticket. When that makes more than the capacity, the connection
  // that gives way is told so through its `cancel` (called without the gate's
  // lock held) and no longer counts. The first time in an episode of pressure
  // one warn line says so; the episode ends once no more than half the
  // capacity wait.
  Ticket admit(const std::string& address, std::function<void()> cancel);

  std::size_t waiting() const;
  std::size_t capacity() const { return capacity_; }

 private:
  // The unknown connections of one address, oldest first.
  struct Peer {
    std::string address;
    std::list<std::shared_ptr<Ticket::Entry>> entries;
  };
  // Orders the addresses for giving way: most waiting connections first,
  // then the one whose oldest connection is oldest.
  struct Rank {
    std::size_t count;
    std::uint64_t oldest;
    Peer* peer;
    bool operator<(const Rank& other) const {
      if (count != other.count) return count > other.count;
      return oldest < other.oldest;
    }
  };

  AdmissionGate(LogStore logs, std::size_t capacity)
      : logs_(std::move(logs)), capacity_(capacity) {}
  void release(const std::shared_ptr<Ticket::Entry>& entry);
  void unrank(Peer& peer);
  void rank(Peer& peer);
  // Takes the entry off the count; the caller holds the lock.
  void remove(const std::shared_ptr<Ticket::Entry>& entry);

  LogStore logs_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_;
  std::set<Rank> ranks_;
  std::size_t waiting_ = 0;
  std::uint64_t next_sequence_ = 0;
  bool under_pressure_ = false;
  std::weak_ptr<AdmissionGate> self_;
};

}  // namespace kelvaro
