/*
 * Runs requests from the callers' threads one after another on a single thread. run() queues a
 * pointer to its own job and sleeps until loop() has filled in the reply. `mutex_` guards the
 * queue and the broker mutex the core's state; loop() never holds both at once.
 */
#include "server/broker_thread.h"

#include "server/line_protocol.h"

namespace korvalen::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kReapInterval = 500ms;

std::string run_request(SharedBroker& broker, const Caller& caller, const std::string& line) {
  // Parsed before locking, so a malformed line is answered without waiting for the broker.
  auto request = parse_request_line(line);
  if (!request) return encode_error_reply(request.error());
  const std::lock_guard lock(broker.mutex);
  if (broker.poisoned) return encode_error_reply(kStatePoisoned);
  try {
    auto reply = handle_broker_request(broker.state, caller, *request);
    return reply ? encode_reply(*reply) : encode_error_reply(reply.error());
  } catch (...) {
    // The exception may have left the state half changed, so later requests are refused too.
    broker.poisoned = true;
    return encode_error_reply(kStatePoisoned);
  }
}

}  // namespace

BrokerThread::BrokerThread(SharedBroker& broker) : broker_(broker), thread_([this] { loop(); }) {}

BrokerThread::~BrokerThread() {
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::string BrokerThread::run(const Caller& caller, const std::string& line) {
  Job job{&caller, &line, {}};
  std::unique_lock lock(mutex_);
  jobs_.push_back(&job);
  // Callers and the loop wait on the same condition, so waking just one could wake the wrong one.
  changed_.notify_all();
  changed_.wait(lock, [&] { return job.done; });
  return std::move(job.reply);
}

void BrokerThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait_for(lock, kReapInterval, [&] { return finishing_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      // Tested only with an empty queue, so queued jobs still get replies.
      if (finishing_) break;
      lock.unlock();
      {
        const std::lock_guard broker(broker_.mutex);
        if (!broker_.poisoned) reap_exited_core(broker_.state);
      }
      lock.lock();
      continue;
    }
    Job* job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    std::string reply = run_request(broker_, *job->caller, *job->line);
    lock.lock();
    job->reply = std::move(reply);
    // Once the lock is released, run() may return and destroy the job.
    job->done = true;
    changed_.notify_all();
  }
  lock.unlock();
  // Stopped here, the core ends as a stop request ends it; were it left to this thread's end,
  // its parent-death signal would kill it without its grace period.
  const std::lock_guard broker(broker_.mutex);
  if (!broker_.poisoned) stop_service_core(broker_.state);
}

}  // namespace korvalen::service
