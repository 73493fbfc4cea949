#pragma once

// The main thread's job queue: any thread posts, the thread that runs the default GLib main
// context runs the jobs in the order they were posted. It is shared by everything that may post
// after the window shell has gone: once closed it refuses new jobs and drops queued ones, so no
// job ever runs against a shell that no longer exists.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace korvalen::desktop {

class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue> {
 public:
  static std::shared_ptr<MainThreadQueue> create();

  // False, and the job is dropped, once the queue is closed. Never waits for the main thread.
  bool post(std::function<void()> job);

  // Refuses every later job and drops the queued ones. Main thread.
  void close();

 private:
  MainThreadQueue() = default;
  static int drain(void* data);

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool drain_scheduled_ = false;            // guarded by mutex_
  bool closed_ = false;                     // guarded by mutex_
};

}  // namespace korvalen::desktop
