#include "server/admission_gate.h"

#include <utility>

namespace kelvaro {

struct AdmissionGate::Ticket::Entry {
  std::string address;
  std::function<void()> cancel;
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

std::shared_ptr<AdmissionGate> AdmissionGate::create(LogStore logs, std::size_t per_address,
                                                     std::size_t total) {
  std::shared_ptr<AdmissionGate> gate(new AdmissionGate(std::move(logs), per_address, total));
  gate->self_ = gate;
  return gate;
}

AdmissionGate::Ticket AdmissionGate::admit(const std::string& address,
                                           std::function<void()> cancel) {
  std::function<void()> evict;
  std::string log_line;
  Ticket ticket;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    std::size_t& from_peer = per_peer_[address];
    if (from_peer >= per_address_) {
      if (!refusal_logged_) {
        refusal_logged_ = true;
        log_line = "Too many connections from " + address +
                   " that have not paired or authenticated (limit " + std::to_string(per_address_) +
                   "); refusing its new connections.";
      }
    } else {
      if (order_.size() >= total_) {
        const std::shared_ptr<Ticket::Entry> oldest = order_.front();
        order_.pop_front();
        oldest->waiting = false;
        if (--per_peer_[oldest->address] == 0) per_peer_.erase(oldest->address);
        evict = std::move(oldest->cancel);
        if (!eviction_logged_) {
          eviction_logged_ = true;
          log_line = "Too many connections that have not paired or authenticated (limit " +
                     std::to_string(total_) + " in all); the oldest give way to new connections.";
        }
      }
      auto entry = std::make_shared<Ticket::Entry>();
      entry->address = address;
      entry->cancel = std::move(cancel);
      entry->position = order_.insert(order_.end(), entry);
      // `from_peer` may have been invalidated by the erase above.
      ++per_peer_[address];
      ticket = Ticket(self_.lock(), std::move(entry));
    }
    if (per_peer_[address] == 0) per_peer_.erase(address);
  }
  if (!log_line.empty()) logs_.warn(LogCategory::websocket, log_line);
  if (evict) evict();
  return ticket;
}

void AdmissionGate::release(const std::shared_ptr<Ticket::Entry>& entry) {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (!entry->waiting) return;
  entry->waiting = false;
  order_.erase(entry->position);
  if (--per_peer_[entry->address] == 0) per_peer_.erase(entry->address);
  // A new crowd is a new episode, worth one line of its own.
  if (order_.empty()) refusal_logged_ = eviction_logged_ = false;
}

std::size_t AdmissionGate::waiting() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return order_.size();
}

}  // namespace kelvaro
