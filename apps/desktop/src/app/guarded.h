#pragma once

// A value behind a mutex that remembers when a holder left by an exception: the lock is then
// "poisoned". Holders still get the value (every user here carries on with the data as it
// stands) but can ask whether an earlier holder failed half-way.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace korvalen::desktop {

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Guard {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Takes over a lock already held on `owner` (try_lock).
    Guard(Guarded& owner, std::unique_lock<std::mutex> held)
        : lock_(std::move(held)), owner_(&owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner)
        : lock_(owner.mutex_), owner_(&owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    Guarded* owner_;
    int exceptions_at_entry_;
  };

  Guard lock() { return Guard(*this); }
  // The lock when it is free now; none when another thread holds it.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, std::move(held));
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A lock that guards no data, only an order of operations (exit_lock, selection_lock).
using OrderLock = Guarded<std::monostate>;

}  // namespace korvalen::desktop
