#pragma once

// Counts the connections whose phone is not known yet, twice:
// - waiting: from the moment the connection task takes them in until they pair
//   or authenticate a command. While fewer than its capacity wait, the gate
//   limits nothing: any number of them from one address, idle for as long as
//   they like. Once the capacity is reached the server is under pressure, and
//   each new connection takes the place of the oldest connection of the
//   address that holds the most, so a crowd's own connections give way first
//   and a phone alone at its address last.
// - held: every socket the agent holds for such a peer, from its accept until
//   it is closed (or the phone is known): waiting for its task to start,
//   handshaking, idle, and giving way too. Past the ceiling, a new connection
//   is closed at the door, before anything is read from it, unless its
//   address holds none of them: a phone that connects again finds a few places
//   kept for addresses new to the gate, beyond the ceiling, where a crowd
//   that holds many would leave it to win a free place by luck. Only a flood
//   reaches the ceiling: below the capacity nobody gives way, so nothing
//   lingers.
// A known phone is never counted and never gives way.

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

// The soft limit of open files that sizes the gate when the process's own is
// not given: the common default.
inline constexpr std::uint64_t kCommonDescriptorLimit = 1024;

class AdmissionGate {
 public:
  // At most this many sockets of peers not known yet, whatever the descriptor
  // limit: each one costs memory as well (about 10 KiB with all the agent
  // keeps for a handshaken one), and this many stay near 40 MiB.
  static constexpr std::size_t kMaxCeiling = 4096;

  struct Limits {
    // Connections waiting before the oldest give way.
    std::size_t capacity = 0;
    // Sockets held in all, those giving way included.
    std::size_t ceiling = 0;
    bool operator==(const Limits&) const = default;
  };

  // The ceiling is half the descriptors the process may hold (0, not known,
  // counts as the common 1,024), at most
  // kMaxCeiling; the other half stays for known phones and the agent's own
  // files (a paired phone's save among them). The capacity is half the
  // ceiling: under pressure the other half is the room for the connections
  // that are giving way.
  static Limits limits_for(std::uint64_t descriptor_limit);

  // A place the gate keeps for one connection until it is left or dropped:
  // its ticket, in the count of connections waiting (`admit`), or its pass,
  // under the ceiling of sockets held (`enter`). Leaving it (or dropping it)
  // takes the connection off that count.
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) noexcept;
    ~Place();
    explicit operator bool() const { return gate_ != nullptr; }
    void leave();

   private:
    friend class AdmissionGate;
    struct Entry;
    Place(std::shared_ptr<AdmissionGate> gate, std::shared_ptr<Entry> entry, const std::string* address = nullptr)
        : gate_(std::move(gate)), entry_(std::move(entry)), address_(address) {}
    std::shared_ptr<AdmissionGate> gate_;
    // Set for a ticket (its place in its address's queue), empty for a pass.
    std::shared_ptr<Entry> entry_;
    // A pass's peer address: the gate's own copy, kept while the address holds
    // any socket.
    const std::string* address_ = nullptr;
  };
  // A ceiling below capacity + 1 is raised to it.
  static std::shared_ptr<AdmissionGate> create(LogStore logs, Limits limits);

  // Asked at the door, right after a connection from `address` (the peer's IP
  // address as text) is accepted: its pass, or an empty one when the ceiling
  // is reached and the socket is to be closed at once. An address that holds
  // no socket yet may still enter past the ceiling while fewer than
  // `newcomer_places()` are held beyond it. The first refusal in an episode
  // logs one warn line; the episode ends once no more than half the ceiling
  // are held.
  Place enter(const std::string& address);

  // Counts a connection from `address` (the peer's IP address as text) and
  // returns its ticket. When that makes more than the capacity, the connection
  // that gives way is told so through its `cancel` (called without the gate's
  // lock held) and no longer counts. The first time in an episode of pressure
  // one warn line says so; the episode ends once no more than half the
  // capacity wait.
  Place admit(const std::string& address, std::function<void()> cancel);

  std::size_t waiting() const;
  std::size_t held() const;
  Limits limits() const { return {capacity_, ceiling_}; }
  // The places past the ceiling for addresses that hold none: a sixteenth of it.
  std::size_t newcomer_places() const { return ceiling_ / 16; }

 private:
  // The unknown connections of one address, oldest first.
  struct Peer {
    std::string address;
    std::list<std::shared_ptr<Place::Entry>> entries;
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

  AdmissionGate(LogStore logs, Limits limits)
      : logs_(std::move(logs)), capacity_(limits.capacity), ceiling_(limits.ceiling) {}
  void release(const std::shared_ptr<Place::Entry>& entry);
  void pass_out(const std::string* address);
  void unrank(Peer& peer);
  void rank(Peer& peer);
  // Takes the entry off the count; the caller holds the lock.
  void remove(const std::shared_ptr<Place::Entry>& entry);

  LogStore logs_;
  const std::size_t capacity_;
  const std::size_t ceiling_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Peer> peers_;
  std::set<Rank> ranks_;
  std::size_t waiting_ = 0;
  std::uint64_t next_sequence_ = 0;
  bool under_pressure_ = false;
  std::size_t held_ = 0;
  // The held sockets of each address that holds any.
  std::unordered_map<std::string, std::size_t> held_by_;
  bool at_ceiling_ = false;
  std::weak_ptr<AdmissionGate> self_;
};

}  // namespace kelvaro
