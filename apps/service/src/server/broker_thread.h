#pragma once

// The one thread every request of the service socket runs on. Requests run one at a time
// anyway (under the broker mutex), and the core must outlive the connection that started it:
// the core is started with a parent-death signal, which the kernel sends when the *thread* that
// started it ends, so the thread that starts cores must live as long as the server. Between
// requests it looks every half second for a core that has ended.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "server/peer_check.h"
#include "server/service_server.h"

namespace korvalen::service {

class BrokerThread {
 public:
  explicit BrokerThread(SharedBroker& broker);
  // Waits for the requests given to it, then stops the core it hosts and ends the thread.
  ~BrokerThread();
  BrokerThread(const BrokerThread&) = delete;
  BrokerThread& operator=(const BrokerThread&) = delete;

  // The reply line to `line` (a request of `caller`), once the thread has run it.
  std::string run(const Caller& caller, const std::string& line);

 private:
  struct Job {
    const Caller* caller;
    const std::string* line;
    std::string reply;
    bool done = false;
  };

  void loop();

  SharedBroker& broker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_;   // guarded by mutex_
  bool finishing_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace korvalen::service
