#pragma once

// A counting semaphore whose permits are handed out as move-only objects, so that a permit goes
// back on every path out of the work it guards, exceptions included.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace korvalen::desktop {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_;
  };

  // Waits for a permit. Only the waiting thread blocks: callers run this on a thread of the
  // elastic worker pool, which starts another thread for unrelated work meanwhile.
  Permit acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return available_ > 0; });
    --available_;
    return Permit(this);
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0) return std::nullopt;
    --available_;
    return Permit(this);
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++available_;
    }
    changed_.notify_one();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t available_;  // guarded by mutex_
};

}  // namespace korvalen::desktop
