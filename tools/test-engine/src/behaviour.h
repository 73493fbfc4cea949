#pragma once

// The behaviour file: how a test wants the engine to misbehave or what canned data it should
// serve. It is `test-engine.json` in the directory of the executable copy (the directory of the
// path the engine was started as), so each test installs its own copies with their own file.
// A missing file means default behaviour. Unknown keys are refused, so a typo in a test fails
// loudly instead of silently testing nothing. Every key is optional.
//
// Start and stop:
//   "version": "v1.19.2"         reported by -v / version and GET /version
//   "start_delay_ms": 0          wait before the controller and the mixed port listen (and
//                                before "fatal" is printed)
//   "never_ready": false         the controller never listens; the process keeps running
//   "no_mixed_port": false       the mixed port (and every other proxy listener) is never
//                                opened; the controller answers
//   "log": [{"level": "info", "message": "…"}]
//                                engine-style log lines printed at start, before listening
//   "fatal": "Parse config error: …", "exit_code": 1
//                                printed as the engine's fatal line, then exit
//   "crash_after_ms": 0, "crash_exit_code": 2, "crash_message": "panic: test engine crash"
//                                > 0: after listening, print the message on standard error and
//                                exit with the code
//   "ignore_sigterm": false      SIGTERM is logged and otherwise ignored (SIGINT still stops)
//   "tun_starts": false          the TUN device a configuration asks for is made (GET /configs
//                                reports tun.enable true); by default it cannot be, as for an
//                                unprivileged engine: mihomo logs "Start TUN listening error: …"
//                                and reports tun.enable false, sing-box fails to start. Inside
//                                a private network namespace the device is really made instead
//                                (see tun_device.h) and this key is not read
//   "tun_link_up": true          false: the real TUN device is made but never brought up
//   "tun_error": "…"             the TUN device fails with this text wherever the engine runs
//                                (a private network namespace included): mihomo logs
//                                "Start TUN listening error: <text>" and keeps running
//   "private_network": false     true: the engine runs in a network namespace of its own even
//                                though no ancestor it can see is outside it (a container
//                                booted with a private network, whose processes all share it),
//                                so mihomo's TUN device is made for real there
//
// Time:
//   "time_scale": 1.0            multiplies every simulated wait (delay-test durations and
//                                time-outs, "delay_ms" of reloads, answers and DNS entries,
//                                "upgrade_delay_ms" of streams), so a 5000 ms time-out costs
//                                50 ms at 0.01; reported delays, statuses and stream cadences
//                                are not scaled
//
// Delay tests (GET /proxies/{name}/delay, /group/{name}/delay):
//   "delays": {"HK-01": 120, "US-02": "timeout", "JP-03": "error",
//              "SG-04": ["timeout", 80],
//              "KR-05": {"http://a.test/": "timeout", "https://b.test/": 90, "*": 50}}
//                                per proxy: one outcome for every test, a list taken per
//                                attempt (the n-th test of that proxy and URL takes the n-th
//                                entry; the last repeats), or a map by test URL ("*" for any
//                                other URL) of either. An outcome is milliseconds (the test
//                                takes that long; at or above the request's time-out it times
//                                out), "timeout" (waits the time-out, then 504) or "error"
//                                (503). A group is looked up by its own name first, then by
//                                the member it uses now.
//   "default_delay": 10          the same forms, for proxies not listed in "delays"
//
// Streams (/traffic, /memory, /connections, /logs):
//   "traffic": [{"up": 100, "down": 2000}]
//                                /traffic samples, cycled; without it the bytes really moved
//                                through the mixed port during each interval are reported
//   "stream_interval_ms": 1000   cadence of /traffic, /memory and the "log_lines" ticker
//   "log_lines": [{"level": "info", "message": "…"}]
//                                one line per interval (cycled) is logged and published to
//                                /logs subscribers
//   "streams": {"traffic": {"close_after": 3, "stall_after": 2, "ping_while_stalled": true,
//                           "inject": [{"after": 1, "data": "not json", "binary": false}],
//                           "upgrade_delay_ms": 0, "refuse_upgrade": 503,
//                           "interval_ms": 100}}
//                                per stream ("traffic", "memory", "connections", "logs"):
//                                close after N messages (a close frame, or the end of the
//                                chunked answer); fall silent after N messages, keeping the
//                                connection open (sending pings every interval when asked);
//                                send a raw text or binary frame after N messages; answer the
//                                upgrade late, or refuse it with an HTTP status; own cadence
//   "connections": [{"host": "example.com", "destination_ip": "93.184.216.34",
//                    "destination_port": 443, "source_ip": "127.0.0.1", "source_port": 50000,
//                    "network": "tcp", "type": "HTTPS", "process": "curl",
//                    "process_path": "/usr/bin/curl", "uid": 1000, "upload": 10,
//                    "download": 20, "count": 1}]
//                                connections listed beside the real ones of the mixed port
//                                ("count" repeats the entry, for thousands of them); each gets
//                                its id, start time, rule, rule payload and chains from the
//                                configuration's rules as the engine evaluates them (rules.h);
//                                DELETE /connections removes them
//
// Reloads (PUT /configs):
//   "reject_reload": "…"         every reload answers 400 with this message
//   "reloads": [{"reject": "…"}, {"delay_ms": 3000}, {"crash": true},
//               {"hold_while_exists": "/tmp/…/loading"}]
//                                the n-th reload: answered 400 with the message, answered (and
//                                applied) only after the wait, or the engine dies mid-reload
//                                (crash message and code as above), or answered only once the
//                                file is gone (a test decides how long the engine is busy
//                                loading); reloads past the list behave normally, so
//                                [{"reject": "x"}] rejects once then accepts
//
// DNS (GET /dns/query):
//   "dns": [{"name": "example.com", "type": "A", "rcode": 0,
//            "answers": [{"data": "93.184.216.34", "ttl": 300}, {"data": "x.test.", "ttl": 60,
//                         "type": "CNAME"}],
//            "delay_ms": 0},
//           {"name": "fail.test", "type": "AAAA", "status": 500, "message": "…"}]
//                                answers by name (case and a final dot ignored) and type: the
//                                rcode ("Status"), the records (their type defaults to the
//                                question's; list one twice for duplicates, none for an empty
//                                answer), a late answer, or an error status with its message.
//                                Names not listed: "localhost" resolves, others answer rcode 3
//
// Any controller answer (slow or oversized ones, odd statuses):
//   "answers": [{"method": "GET", "path": "/proxies", "delay_ms": 6000, "status": 200,
//                "body": "…", "pad_to_bytes": 300000, "times": 1}]
//                                for requests on `path` (the decoded path; a final "*" matches
//                                any rest) and `method` (any when absent): wait, then answer
//                                the engine's own reply or `status` and `body` (a text, or any
//                                JSON value written as JSON) instead, padded with blanks to
//                                `pad_to_bytes`; only the first `times` such requests when set.
//                                "body_hex": "7b22ff…" answers exactly these bytes: what a relay
//                                that rewrites the engine's bytes would pass on. Neither engine
//                                writes such a body itself: their JSON encoder (Go's) replaces
//                                bytes of a name that are not UTF-8 by U+FFFD, as this engine's
//                                own answers do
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

// Outcome of one delay test.
struct DelayOutcome {
  enum class Kind { Milliseconds, Timeout, Error };
  Kind kind = Kind::Milliseconds;
  std::uint32_t milliseconds = 0;
};

// Outcomes per test URL ("*": any other), each a list taken per attempt.
struct DelayPlan {
  std::map<std::string, std::vector<DelayOutcome>> by_url;
  // The outcome of the `attempt`-th (0-based) test against `url`.
  DelayOutcome outcome(const std::string& url, std::size_t attempt) const;
};

struct TrafficSample {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

struct InjectedFrame {
  std::size_t after = 0;  // sent after this many messages
  std::string data;
  bool binary = false;
};

struct StreamBehaviour {
  std::optional<std::size_t> close_after;
  std::optional<std::size_t> stall_after;
  bool ping_while_stalled = false;
  std::vector<InjectedFrame> inject;
  std::chrono::milliseconds upgrade_delay{0};
  std::optional<unsigned> refuse_upgrade;
  std::optional<std::chrono::milliseconds> interval;
};

struct SyntheticConnection {
  std::string host;
  std::string destination_ip;
  std::uint16_t destination_port = 443;
  std::string source_ip = "127.0.0.1";
  std::uint16_t source_port = 0;  // 0: numbered from 40000 upwards
  std::string network = "tcp";
  std::string type;  // empty: "HTTPS" (mihomo), "mixed/<tag>" (sing-box)
  std::string process;
  std::string process_path;
  std::uint32_t uid = 0;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::size_t count = 1;
};

struct ReloadStep {
  std::optional<std::string> reject;
  std::chrono::milliseconds delay{0};
  bool crash = false;
  std::optional<std::filesystem::path> hold_while_exists;
};

struct DnsRecord {
  std::string data;
  std::uint32_t ttl = 0;
  std::string type;  // empty: the question's type
};

struct DnsEntry {
  std::string name;
  std::string type = "A";
  int rcode = 0;
  std::vector<DnsRecord> answers;
  std::chrono::milliseconds delay{0};
  std::optional<unsigned> status;
  std::string message;
};

struct AnswerOverride {
  std::string method;  // empty: any
  std::string path;
  std::chrono::milliseconds delay{0};
  std::optional<unsigned> status;
  std::optional<std::string> body;
  std::size_t pad_to_bytes = 0;
  std::optional<std::size_t> times;
};

struct Behaviour {
  std::optional<std::string> version;
  std::chrono::milliseconds start_delay{0};
  bool never_ready = false;
  bool no_mixed_port = false;
  std::vector<LogLine> log;
  std::optional<std::string> fatal;
  int exit_code = 1;
  std::chrono::milliseconds crash_after{0};
  int crash_exit_code = 2;
  std::string crash_message = "panic: test engine crash";
  bool ignore_sigterm = false;
  bool tun_starts = false;
  bool tun_link_up = true;
  std::optional<std::string> tun_error;
  bool private_network = false;
  double time_scale = 1.0;
  std::optional<std::string> reject_reload;
  std::vector<ReloadStep> reloads;
  std::map<std::string, DelayPlan> delays;
  DelayPlan default_delay{{{"*", {{DelayOutcome::Kind::Milliseconds, 10}}}}};
  std::vector<TrafficSample> traffic;
  std::chrono::milliseconds stream_interval{1000};
  std::vector<LogLine> log_lines;
  std::map<std::string, StreamBehaviour> streams;
  std::vector<SyntheticConnection> connections;
  std::vector<DnsEntry> dns;
  std::vector<AnswerOverride> answers;
  // sing-box: modes its controller neither lists nor takes, whatever the configuration names (an
  // engine that knows fewer modes: it answers 204 and keeps its mode).
  std::vector<std::string> dropped_modes;

  // A simulated wait of `wanted`, after "time_scale".
  std::chrono::milliseconds scaled(std::chrono::milliseconds wanted) const;
  const StreamBehaviour& stream(const std::string& name) const;
};

inline constexpr const char* kBehaviourFileName = "test-engine.json";

// Reads `test-engine.json` in `directory`; defaults when the file does not exist. The error is
// a complete sentence for standard error.
Result<Behaviour, std::string> load_behaviour(const std::filesystem::path& directory);

}  // namespace korvalen::test_engine
