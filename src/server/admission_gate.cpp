#include "server/admission_gate.h"

#include <algorithm>
#include <utility>

namespace kelvaro {

struct AdmissionGate::Ticket::Entry {
  Peer* peer = nullptr;
  std::function<void()> cancel;
  std::uint64_t sequence = 0;
  std::list<std::shared_ptr<Entry>>::iterator position;
  bool waiting = true;
};

AdmissionGate::Ticket& AdmissionGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    leave();
    gate_ = std::move(other.gate_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

AdmissionGate::Ticket::~Ticket() { leave(); }

void AdmissionGate::Ticket::leave() {
  if (gate_ && entry_) gate_->release(entry_);
  gate_.reset();
  entry_.reset();
}

std::size_t AdmissionGate::capacity_for(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(descriptor_limit / 4, 1, kMaxCapacity));
}

std::shared_ptr<AdmissionGate> AdmissionGate::create(LogStore logs, std::size_t capacity) {
  std::shared_ptr<AdmissionGate> gate(new AdmissionGate(std::move(logs), std::max<std::size_t>(capacity, 1)));
  gate->self_ = gate;
  return gate;
}

void AdmissionGate::unrank(Peer& peer) {
  if (!peer.entries.empty())
    ranks_.erase(Rank{peer.entries.size(), peer.entries.front()->sequence, &peer});
}

void AdmissionGate::rank(Peer& peer) {
  if (!peer.entries.empty())
    ranks_.insert(Rank{peer.entries.size(), peer.entries.front()->sequence, &peer});
}

void AdmissionGate::remove(const std::shared_ptr<Ticket::Entry>& entry) {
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

AdmissionGate::Ticket AdmissionGate::admit(const std::string& address,
                                           std::function<void()> cancel) {
  std::function<void()> give_way;
  std::string log_line;
  Ticket ticket;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    auto [found, added] = peers_.try_emplace(address);
    Peer& peer = found->second;
    if (added) peer.address = address;
    unrank(peer);
    auto entry = std::make_shared<Ticket::Entry>();
    entry->peer = &peer;
    entry->cancel = std::move(cancel);
    entry->sequence = next_sequence_++;
    entry->position = peer.entries.insert(peer.entries.end(), entry);
    rank(peer);
    ++waiting_;
    ticket = Ticket(self_.lock(), std::move(entry));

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
      const std::shared_ptr<Ticket::Entry> oldest = most.peer->entries.front();
      give_way = std::move(oldest->cancel);
      remove(oldest);
    }
  }
  if (!log_line.empty()) logs_.warn(LogCategory::websocket, log_line);
  if (give_way) give_way();
  return ticket;
}

void AdmissionGate::release(const std::shared_ptr<Ticket::Entry>& entry) {
  const std::lock_guard<std::mutex> hold(mutex_);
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

}  // namespace kelvaro
