#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace kelvaro {

// A value that can only be reached through its lock. When an exception escapes
// while a write guard is held, the cell becomes poisoned: the value may be half
// changed, so later callers get no guard and apply their own fallback rule.
template <class T>
class Guarded {
 public:
  class WriteGuard {
   public:
    WriteGuard(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  class ReadGuard {
   public:
    explicit ReadGuard(const Guarded& owner) : owner_(&owner), lock_(owner.mutex_) {}
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    const Guarded* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Exclusive access, or nothing when the cell is poisoned.
  std::optional<WriteGuard> write() {
    std::optional<WriteGuard> guard(std::in_place, *this);
    if (poisoned_.load()) return std::nullopt;
    return guard;
  }

  // Shared access, or nothing when the cell is poisoned.
  std::optional<ReadGuard> read() const {
    std::optional<ReadGuard> guard(std::in_place, *this);
    if (poisoned_.load()) return std::nullopt;
    return guard;
  }

  bool poisoned() const { return poisoned_.load(); }

  // Marks the cell as if a writer had failed; tests use it to reach the
  // fallback paths.
  void poison() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    poisoned_.store(true);
  }
  // Clears that mark again, so tests can look at what happened meanwhile.
  void recover_for_test() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    poisoned_.store(false);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kelvaro
