#pragma once

// Stream tests: a StreamState whose events land in a recorder, and the test engine.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../controller/controller_test_support.h"
#include "../engine/engine_test_support.h"
#include "streams/stream_state.h"

namespace korvalen::desktop::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

// Collects every emitted event; shared with the worker threads, which may outlive the test.
class EventRecorder {
 public:
  void record(std::string_view name, const std::string& payload) {
    const std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), nlohmann::json::parse(payload)});
  }
  std::vector<RecordedEvent> events(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> named;
    for (const auto& event : events_) {
      if (event.name == name) named.push_back(event);
    }
    return named;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// Stream state with its events recorded; every worker is told to stop when the test ends.
struct RecordedStreams {
  explicit RecordedStreams(std::filesystem::path log_dir = {})
      : recorder(std::make_shared<EventRecorder>()),
        streams(std::make_shared<StreamState>(
            [recorder = recorder](std::string_view name, std::string payload) {
              recorder->record(name, payload);
            },
            std::move(log_dir))) {}
  ~RecordedStreams() {
    for (const auto& [key, entry] : *streams->workers.lock()) entry.run->store(false);
  }

  std::shared_ptr<EventRecorder> recorder;
  std::shared_ptr<StreamState> streams;
};

}  // namespace korvalen::desktop::testing
