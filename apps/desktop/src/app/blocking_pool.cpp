/*
 * Runs queued jobs on threads that start on demand and retire after an idle period. submit()
 * queues a job, then wakes a worker or starts one; worker_loop() takes jobs oldest first and runs
 * them without the lock. One mutex guards the queue, the thread list and the idle count, and a
 * retired worker leaves its id for a later submit() to join.
 */
#include "app/blocking_pool.h"

#include <algorithm>
#include <system_error>

#include "app/panic_log.h"

namespace korvalen::desktop {

BlockingPool::BlockingPool(Options options) : options_(options) {}

BlockingPool::~BlockingPool() {
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapped out so that the joins run without the mutex, which the workers need to drain the
    // queue.
    workers.swap(workers_);
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers) worker.join();
}

Result<void, std::string> BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  join_finished_locked(lock);
  queue_.push_back(std::move(job));
  // The queue already counts this job: with one idle worker and one older job waiting, 1 >= 2
  // fails and a thread is started, since that worker is spoken for.
  if (idle_ >= queue_.size() || workers_.size() >= options_.max_threads) {
    lock.unlock();
    work_ready_.notify_one();
    return {};
  }
  try {
    workers_.emplace_back(spawn_thread("command-worker", [this] { worker_loop(); }));
  } catch (const std::system_error& error) {
    // Still under the lock: no worker has seen the job.
    std::function<void()> dropped = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    return unexpected("failed to spawn thread: " + std::string(error.what()));
  }
  return {};
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool has_work = work_ready_.wait_for(lock, options_.keep_alive,
                                               [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || !has_work) break;
      continue;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_thread_body({}, job);
    lock.lock();
  }
  // While stopping, the destructor joins every worker itself, so no id is recorded.
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

// Threads that ended on their own are joined by the next submit, so none is left unjoined.
void BlockingPool::join_finished_locked(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  for (const std::thread::id id : finished_) {
    const auto found =
        std::find_if(workers_.begin(), workers_.end(),
                     [&](const std::thread& worker) { return worker.get_id() == id; });
    if (found != workers_.end()) done.splice(done.end(), workers_, found);
  }
  finished_.clear();
  lock.unlock();
  for (std::thread& worker : done) worker.join();
  lock.lock();
}

}  // namespace korvalen::desktop
