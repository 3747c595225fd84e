/*
 * Limits the sockets held for peers whose phone is not known yet, in two stages. enter counts a
 * socket against the ceiling and returns an empty Place when there is no room. admit lists a
 * connection as waiting and, above capacity, makes an older one give way. A Place gives back what
 * it stands for when it is destroyed or assigned over. One mutex guards the counts, lists and
 * ranking, while log lines and cancel callbacks run after it is released.
 */
#include "server/admission_gate.h"

#include <algorithm>
#include <utility>

namespace kelvaro {

// Shared between the peer's list and the Place, so it outlives its removal from the list. The peer
// pointer and the position are valid only while waiting is true, since remove erases a peer along
// with its last entry.
struct AdmissionGate::Place::Entry {
  Peer* peer = nullptr;
  std::function<void()> cancel;
  std::uint64_t sequence = 0;
  std::list<std::shared_ptr<Entry>>::iterator position;
  bool waiting = true;
};

AdmissionGate::Place& AdmissionGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    gate_ = std::move(other.gate_);
    entry_ = std::move(other.entry_);
    // A raw pointer is not cleared by a move, so it is exchanged for null explicitly.
    address_ = std::exchange(other.address_, nullptr);
  }
  return *this;
}

AdmissionGate::Place::~Place() { leave(); }

// An entry marks a Place from admit; without one it came from enter. Clearing the members
// afterwards makes a second call do nothing.
void AdmissionGate::Place::leave() {
  if (gate_) {
    if (entry_) {
      gate_->release(entry_);
    } else {
      gate_->pass_out(address_);
    }
  }
  gate_.reset();
  entry_.reset();
  address_ = nullptr;
}

// A limit of 8 gives a ceiling of 4 and a capacity of 2, if kMaxCeiling allows it; a limit of 1 is
// raised to a ceiling of 2 and a capacity of 1.
AdmissionGate::Limits AdmissionGate::limits_for(std::uint64_t descriptor_limit) {
  if (descriptor_limit == 0) descriptor_limit = kCommonDescriptorLimit;
  const auto ceiling =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 2, 2, kMaxCeiling));
  return {ceiling / 2, ceiling};
}

std::shared_ptr<AdmissionGate> AdmissionGate::create(LogStore logs, Limits limits) {
  limits.capacity = std::max<std::size_t>(limits.capacity, 1);
  // Uses the capacity already raised above, so limits of 0 and 0 become 1 and 2.
  limits.ceiling = std::max(limits.ceiling, limits.capacity + 1);
  std::shared_ptr<AdmissionGate> gate(new AdmissionGate(std::move(logs), limits));
  gate->self_ = gate;
  return gate;
}

AdmissionGate::Place AdmissionGate::enter(const std::string& address) {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    const bool newcomer = !held_by_.contains(address);
    // An address that holds nothing yet may also use the extra newcomer places, so one address
    // filling the ceiling does not by itself shut out the others.
    if (held_ < ceiling_ || (newcomer && held_ < ceiling_ + newcomer_places())) {
      ++held_;
      const auto held = held_by_.try_emplace(address, 0).first;
      ++held->second;
      // The Place points at the map's own key, so the map entry must stay until the last Place of
      // that address has passed out.
      return Place(self_.lock(), nullptr, &held->first);
    }
    if (at_ceiling_) return {};
    at_ceiling_ = true;
  }
  // Logged outside the locked block because waiting() locks the same non-recursive mutex.
  logs_.warn(LogCategory::websocket,
             "At the ceiling: " + std::to_string(ceiling_) +
                 " sockets held for peers whose phone is not known yet (" +
                 std::to_string(waiting()) +
                 " waiting, the others giving way or not yet taken in); each new connection is "
                 "closed at once until some of them have closed.");
  return {};
}

void AdmissionGate::pass_out(const std::string* address) {
  const std::lock_guard<std::mutex> hold(mutex_);
  --held_;
  const auto held = held_by_.find(*address);
  if (held != held_by_.end() && --held->second == 0) held_by_.erase(held);
  // Cleared only at half the ceiling, so a count hovering near the limit does not log again and
  // again: with 10, the flag falls at 5.
  if (held_ <= ceiling_ / 2) at_ceiling_ = false;
}

// The stored rank is found by count and oldest sequence, so this must run before the entries
// change; rank puts the peer back afterwards.
void AdmissionGate::unrank(Peer& peer) {
  if (!peer.entries.empty())
    ranks_.erase(Rank{peer.entries.size(), peer.entries.front()->sequence, &peer});
}

void AdmissionGate::rank(Peer& peer) {
  if (!peer.entries.empty())
    ranks_.insert(Rank{peer.entries.size(), peer.entries.front()->sequence, &peer});
}

// The caller must hold the mutex.
void AdmissionGate::remove(const std::shared_ptr<Place::Entry>& entry) {
  Peer& peer = *entry->peer;
  unrank(peer);
  peer.entries.erase(entry->position);
  entry->waiting = false;
  --waiting_;
  if (peer.entries.empty()) {
    peers_.erase(peer.address);
  } else {
    rank(peer);
  }
}

AdmissionGate::Place AdmissionGate::admit(const std::string& address,
                                          std::function<void()> cancel) {
  std::function<void()> give_way;
  std::string log_line;
  // Declared outside the locked block: if something throws, its destructor, which locks the mutex,
  // runs only after the unlock.
  Place ticket;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    auto [found, added] = peers_.try_emplace(address);
    Peer& peer = found->second;
    if (added) peer.address = address;
    unrank(peer);
    auto entry = std::make_shared<Place::Entry>();
    entry->peer = &peer;
    entry->cancel = std::move(cancel);
    entry->sequence = next_sequence_++;
    entry->position = peer.entries.insert(peer.entries.end(), entry);
    rank(peer);
    ++waiting_;
    ticket = Place(self_.lock(), std::move(entry));

    // With capacity 4, address A waiting with 3 and B with 1, a second connection from B makes 5,
    // so A's oldest gives way and 4 remain.
    if (waiting_ > capacity_) {
      const Rank most = *ranks_.begin();
      if (!under_pressure_) {
        under_pressure_ = true;
        log_line = "Under pressure: " + std::to_string(waiting_) +
                   " connections whose phone is not known yet, from " +
                   std::to_string(peers_.size()) + (peers_.size() == 1 ? " address (" : " addresses (") +
                   std::to_string(most.count) +
                   " from " + most.peer->address +
                   "); the oldest connection of the address that holds the most now gives way "
                   "to each new one.";
      }
      // This copy keeps the entry alive while remove erases its list node.
      const std::shared_ptr<Place::Entry> oldest = most.peer->entries.front();
      give_way = std::move(oldest->cancel);
      remove(oldest);
    }
  }
  if (!log_line.empty()) logs_.warn(LogCategory::websocket, log_line);
  // Called without the lock, so a callback that ends up in release can take the mutex.
  if (give_way) give_way();
  return ticket;
}

void AdmissionGate::release(const std::shared_ptr<Place::Entry>& entry) {
  const std::lock_guard<std::mutex> hold(mutex_);
  // An entry that gave way has already been removed and must not be counted down twice.
  if (!entry->waiting) return;
  remove(entry);
  // Pressure that has eased this far is over; the next is an episode (and a
  // line) of its own.
  if (waiting_ <= capacity_ / 2) under_pressure_ = false;
}

std::size_t AdmissionGate::waiting() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return waiting_;
}

std::size_t AdmissionGate::held() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return held_;
}

}  // namespace kelvaro
