#pragma once

// The worker pool that runs deferred command bodies. It is elastic: a job that finds no idle
// worker gets a new thread (up to a generous cap), so a job that waits on a semaphore or the
// network only ever holds its own thread and never holds up unrelated commands. Idle threads
// end after a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::desktop {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  // Runs the jobs still queued, then joins every worker.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Any thread may submit. An exception escaping `job` is logged as a panic. When the job finds
  // no idle worker and no thread can be started for it (the system refuses a thread), it is
  // dropped unrun and the failure's text comes back, for the caller to answer with.
  Result<void, std::string> submit(std::function<void()> job);

  std::size_t thread_count() const;

 private:
  void worker_loop();
  void join_finished_locked(std::unique_lock<std::mutex>& lock);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  // All guarded by mutex_.
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> workers_;
  std::vector<std::thread::id> finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace korvalen::desktop
