#pragma once

// The behaviour file: how a test wants the engine to misbehave or what canned data it should
// serve. It is `test-engine.json` in the directory of the executable copy (the directory of the
// path the engine was started as), so each test installs its own copies with their own file.
// A missing file means default behaviour. Unknown keys are refused, so a typo in a test fails
// loudly instead of silently testing nothing. Every key is optional:
//
//   {
//     "version": "v1.19.2",      // reported by -v / version and GET /version
//     "start_delay_ms": 0,       // wait before the controller and the mixed port listen
//                                // (and before "fatal" is printed)
//     "never_ready": false,      // the controller never listens; the process keeps running
//     "log": [{"level": "info", "message": "…"}],
//                                // engine-style log lines printed at start, before listening
//     "fatal": "Parse config error: …",
//                                // printed as the engine's fatal line, then exit "exit_code"
//     "exit_code": 1,
//     "crash_after_ms": 0,       // > 0: after listening, print "crash_message" on standard
//                                // error and exit with "crash_exit_code"
//     "crash_exit_code": 2,
//     "crash_message": "panic: test engine crash",
//     "ignore_sigterm": false,   // SIGTERM is logged and otherwise ignored (SIGINT still stops)
//     "reject_reload": "…",      // mihomo: PUT /configs answers 400 with this message
//     "delays": {"HK-01": 120, "US-02": "timeout", "JP-03": "error"},
//                                // delay test outcome per proxy: milliseconds (the test takes
//                                // that long; at or above the request's timeout it times out),
//                                // "timeout" (waits the request's timeout, then 504) or "error"
//                                // (503). A group is looked up by its own name first, then by
//                                // the member it currently uses.
//     "default_delay": 10,       // for proxies not listed in "delays"
//     "traffic": [{"up": 100, "down": 2000}],
//                                // /traffic samples, cycled; without it the bytes really moved
//                                // through the mixed port during each interval are reported
//     "stream_interval_ms": 1000,
//                                // cadence of /traffic, /memory and the "log_lines" ticker
//     "log_lines": [{"level": "info", "message": "…"}]
//                                // one line per interval (cycled) is logged and published to
//                                // /logs subscribers
//   }
//
// Log levels are the engine's own words: debug, info, warning (mihomo) or warn (sing-box),
// error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::test_engine {

struct LogLine {
  std::string level;
  std::string message;
};

// Outcome of a delay test for one proxy.
struct DelayOutcome {
  enum class Kind { Milliseconds, Timeout, Error };
  Kind kind = Kind::Milliseconds;
  std::uint32_t milliseconds = 0;
};

struct TrafficSample {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

struct Behaviour {
  std::optional<std::string> version;
  std::chrono::milliseconds start_delay{0};
  bool never_ready = false;
  std::vector<LogLine> log;
  std::optional<std::string> fatal;
  int exit_code = 1;
  std::chrono::milliseconds crash_after{0};
  int crash_exit_code = 2;
  std::string crash_message = "panic: test engine crash";
  bool ignore_sigterm = false;
  std::optional<std::string> reject_reload;
  std::map<std::string, DelayOutcome> delays;
  DelayOutcome default_delay{DelayOutcome::Kind::Milliseconds, 10};
  std::vector<TrafficSample> traffic;
  std::chrono::milliseconds stream_interval{1000};
  std::vector<LogLine> log_lines;
};

inline constexpr const char* kBehaviourFileName = "test-engine.json";

// Reads `test-engine.json` in `directory`; defaults when the file does not exist. The error is
// a complete sentence for standard error.
Result<Behaviour, std::string> load_behaviour(const std::filesystem::path& directory);

}  // namespace korvalen::test_engine
