/*
 * Lets any thread hand work to the thread that runs the default GLib main context. post() queues a
 * job and keeps at most one idle source pending; drain() takes the whole queue under the mutex but
 * runs it unlocked, so a job may post again.
 */
#include "shell/main_thread_queue.h"

#include <glib.h>

#include "app/panic_log.h"

namespace korvalen::desktop {

std::shared_ptr<MainThreadQueue> MainThreadQueue::create() {
  return std::shared_ptr<MainThreadQueue>(new MainThreadQueue());
}

bool MainThreadQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  if (drain_scheduled_) return true;
  drain_scheduled_ = true;
  // One idle source drains everything queued by the time it runs; it keeps the queue alive.
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where a busy loop could hold the jobs back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source, &MainThreadQueue::drain, new std::shared_ptr<MainThreadQueue>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<MainThreadQueue>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

void MainThreadQueue::close() {
  // Declared before the lock, so the dropped jobs are destroyed after the mutex is released.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(jobs_);
}

int MainThreadQueue::drain(void* data) {
  MainThreadQueue& queue = **static_cast<std::shared_ptr<MainThreadQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex_);
    batch.swap(queue.jobs_);
    // Cleared under the same lock as the swap: a job posted from here on attaches a new source.
    queue.drain_scheduled_ = false;
  }
  for (auto& job : batch) {
    // An exception must not unwind through GLib's C frames.
    try {
      job();
    } catch (...) {
      log_panic(describe_panic(std::current_exception(), SourceLocation::current()));
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace korvalen::desktop
