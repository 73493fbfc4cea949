/*
 * Turns the JSON file that scripts the test engine into a Behaviour, and answers lookups on the
 * result. load_behaviour() reads the file and hands its top-level members one at a time to
 * apply_key(), which tries apply_start_key() first and then picks a reader for the value. The
 * readers check the JSON type before they convert, and pass down the path of the value (such as
 * `dns[0].answers[1].ttl`) so that an error names the exact place. Two refusals travel up
 * separately: an error string for a bad value, and false for an unknown key. The first fault ends
 * the load, so the caller gets a fully read Behaviour or an error.
 */
#include "behaviour.h"

#include <cmath>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/platform/files.h"

namespace korvalen::test_engine {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

std::string backticked(std::string_view key) { return "`" + std::string(key) + "`"; }

// The parser marks a number as unsigned only when it is written as a plain non-negative integer,
// so -1, 1.0 and 1e3 are all refused here. The other numeric readers build on this check and add
// their own ranges.
Result<std::uint64_t, std::string> read_count(const Json& value, std::string_view key) {
  if (!value.is_number_unsigned())
    return unexpected(backticked(key) + " must be a non-negative integer");
  return value.get<std::uint64_t>();
}

Result<std::string, std::string> read_text(const Json& value, std::string_view key) {
  if (!value.is_string()) return unexpected(backticked(key) + " must be a string");
  return value.get<std::string>();
}

// Pairs of hexadecimal digits, one byte each.
Result<std::string, std::string> read_hex_bytes(const Json& value, std::string_view key) {
  const std::string digits = KV_TRY(read_text(value, key));
  // Gives -1 for a character that is no hexadecimal digit; both cases of letter are accepted, so
  // 'f' and 'F' are 15.
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  // The condition i + 1 < size leaves the last character of an odd-length text unread, so digits[i
  // + 1] stays inside the text.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int high = nibble(digits[i]);
    const int low = nibble(digits[i + 1]);
    if (high < 0 || low < 0) break;
    // For example "1f" gives 1 * 16 + 15 = 31. Values above 127 are kept as the same eight bits in
    // a char.
    bytes += static_cast<char>(high * 16 + low);
  }
  // One length check catches both faults: "abc" yields one byte and 2 is not 3, and "0g" stops the
  // loop with no byte and 0 is not 2. An empty text passes and gives no bytes.
  if (bytes.size() * 2 != digits.size()) {
    return unexpected(backticked(key) + " must be pairs of hexadecimal digits");
  }
  return bytes;
}

Result<bool, std::string> read_flag(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return unexpected(backticked(key) + " must be true or false");
  return value.get<bool>();
}

// Both ends count: 100 and 599 are accepted. The range check comes before the cast, so the
// narrowing to unsigned loses nothing.
Result<unsigned, std::string> read_status(const Json& value, std::string_view key) {
  const std::uint64_t status = KV_TRY(read_count(value, key));
  if (status < 100 || status > 599) return unexpected(backticked(key) + " must be an HTTP status");
  return static_cast<unsigned>(status);
}

// Reads every member of an object through `apply`, refusing members it does not know.
Result<void, std::string> read_members(
    const Json& value, std::string_view key,
    const std::function<Result<bool, std::string>(const std::string&, const Json&)>& apply) {
  if (!value.is_object()) return unexpected(backticked(key) + " must be an object");
  for (const auto& [member, item] : value.items()) {
    const std::string path = std::string(key) + "." + member;
    // apply has three results: an error for a known member with a bad value, which ends the
    // reading here; true for a member it stored; false for a name it does not know. Only the last
    // becomes an unknown-key message, so a new member needs its own branch in the callback and
    // must end in true.
    const bool known = KV_TRY(apply(member, item));
    if (!known) return unexpected("unknown key " + backticked(path));
  }
  return {};
}

// T has to be named at the call, since it cannot be deduced from a lambda or function passed as a
// std::function. An empty list is accepted and gives an empty vector; a caller that needs an item
// checks for that itself.
template <typename T>
Result<std::vector<T>, std::string> read_list(
    const Json& value, std::string_view key,
    const std::function<Result<T, std::string>(const Json&, const std::string&)>& read_one) {
  if (!value.is_array()) return unexpected(backticked(key) + " must be a list");
  std::vector<T> items;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The index becomes part of the path, so a fault in the third item of `traffic` is reported at
    // `traffic[2]`. The first bad item ends the reading and the items before it are dropped.
    items.push_back(KV_TRY(read_one(value[i], std::string(key) + "[" + std::to_string(i) + "]")));
  }
  return items;
}

Result<std::vector<LogLine>, std::string> read_log_lines(const Json& value, std::string_view key) {
  return read_list<LogLine>(
      value, key, [](const Json& item, const std::string& path) -> Result<LogLine, std::string> {
        // The object test comes first because the lookups after it need an object, and contains()
        // comes before [] because [] on a const object must not be used with a missing key.
        // Members other than these two are ignored here, unlike in read_members(), and the level
        // may be any text.
        if (!item.is_object() || !item.contains("level") || !item.contains("message") ||
            !item["level"].is_string() || !item["message"].is_string()) {
          return unexpected(backticked(path) + " must be {level, message}");
        }
        return LogLine{item["level"].get<std::string>(), item["message"].get<std::string>()};
      });
}

Result<DelayOutcome, std::string> read_outcome(const Json& value, std::string_view key) {
  // The bound keeps the conversion to 32 bits exact: 4294967295 is the largest delay taken, and
  // 4294967296 falls through to the error at the end.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return DelayOutcome{DelayOutcome::Kind::Milliseconds, value.get<std::uint32_t>()};
  }
  // Comparing a JSON value of another type with a text is simply false, so no type check is needed
  // before these two lines.
  if (value == "timeout") return DelayOutcome{DelayOutcome::Kind::Timeout, 0};
  if (value == "error") return DelayOutcome{DelayOutcome::Kind::Error, 0};
  return unexpected(backticked(key) + " must be milliseconds, \"timeout\" or \"error\"");
}

Result<std::vector<DelayOutcome>, std::string> read_attempts(const Json& value,
                                                             std::string_view key) {
  // A single outcome is shorthand for a list of one: 50 reads the same as [50].
  if (!value.is_array()) return std::vector<DelayOutcome>{KV_TRY(read_outcome(value, key))};
  // An empty list would leave DelayPlan::outcome() with no last entry to repeat, so it is refused
  // while the file is being read.
  if (value.empty()) return unexpected(backticked(key) + " must not be empty");
  return read_list<DelayOutcome>(value, key, [](const Json& item, const std::string& path) {
    return read_outcome(item, path);
  });
}

// Takes three shapes: one outcome, a list of outcomes for successive attempts, or an object that
// maps URLs to either of these. An empty object is accepted and leaves the plan without entries,
// for which outcome() has its own fallback.
Result<DelayPlan, std::string> read_plan(const Json& value, std::string_view key) {
  DelayPlan plan;
  if (!value.is_object()) {
    // The short forms apply to whatever URL is asked for: "*" is the key that DelayPlan::outcome()
    // tries when it finds no exact match. An object may also hold "*" itself, beside its exact
    // URLs.
    plan.by_url["*"] = KV_TRY(read_attempts(value, key));
    return plan;
  }
  for (const auto& [url, outcomes] : value.items()) {
    plan.by_url[url] = KV_TRY(read_attempts(outcomes, std::string(key) + "." + url));
  }
  return plan;
}

Result<std::vector<TrafficSample>, std::string> read_traffic(const Json& value) {
  return read_list<TrafficSample>(
      value, "traffic",
      [](const Json& item, const std::string& path) -> Result<TrafficSample, std::string> {
        // Both counters are required, as non-negative integers; as with log lines, further members
        // are ignored.
        if (!item.is_object() || !item.contains("up") || !item.contains("down") ||
            !item["up"].is_number_unsigned() || !item["down"].is_number_unsigned()) {
          return unexpected(backticked(path) + " must be {up, down}");
        }
        return TrafficSample{item["up"].get<std::uint64_t>(), item["down"].get<std::uint64_t>()};
      });
}

Result<StreamBehaviour, std::string> read_stream(const Json& value, const std::string& key) {
  StreamBehaviour stream;
  // The callback fills `stream` in place through its reference capture, so a member the file
  // leaves out keeps the default of StreamBehaviour. The other object readers below work the same
  // way.
  KV_TRY_VOID(read_members(
      value, key, [&](const std::string& member, const Json& item) -> Result<bool, std::string> {
        const std::string path = key + "." + member;
        if (member == "close_after") {
          stream.close_after = KV_TRY(read_count(item, path));
        } else if (member == "stall_after") {
          stream.stall_after = KV_TRY(read_count(item, path));
        } else if (member == "ping_while_stalled") {
          stream.ping_while_stalled = KV_TRY(read_flag(item, path));
        } else if (member == "upgrade_delay_ms") {
          stream.upgrade_delay = milliseconds(KV_TRY(read_count(item, path)));
        } else if (member == "refuse_upgrade") {
          // Holds the HTTP status for the refusal rather than a flag, so true is an error here and
          // 503 is accepted.
          stream.refuse_upgrade = KV_TRY(read_status(item, path));
        } else if (member == "interval_ms") {
          const std::uint64_t interval = KV_TRY(read_count(item, path));
          // Zero is refused for an interval, while the delays read by the same read_count() may be
          // zero.
          if (interval == 0) return unexpected(backticked(path) + " must be above 0");
          stream.interval = milliseconds(interval);
        } else if (member == "inject") {
          stream.inject = KV_TRY(read_list<InjectedFrame>(
              item, path,
              [](const Json& frame,
                 const std::string& frame_path) -> Result<InjectedFrame, std::string> {
                InjectedFrame injected;
                // A nested read_members() gives frames their own check for unknown names: a stray
                // `foo` in the first frame for the log stream is reported as
                // `streams.logs.inject[0].foo`. The false returned inside belongs to this inner
                // call, not to the stream's.
                KV_TRY_VOID(read_members(
                    frame, frame_path,
                    [&](const std::string& name, const Json& field) -> Result<bool, std::string> {
                      if (name == "after") {
                        injected.after = KV_TRY(read_count(field, frame_path + ".after"));
                      } else if (name == "data") {
                        injected.data = KV_TRY(read_text(field, frame_path + ".data"));
                      } else if (name == "binary") {
                        injected.binary = KV_TRY(read_flag(field, frame_path + ".binary"));
                      } else {
                        return false;
                      }
                      return true;
                    }));
                return injected;
              }));
        } else {
          return false;
        }
        return true;
      }));
  return stream;
}

Result<SyntheticConnection, std::string> read_connection(const Json& value,
                                                         const std::string& key) {
  SyntheticConnection connection;
  KV_TRY_VOID(read_members(
      value, key, [&](const std::string& member, const Json& item) -> Result<bool, std::string> {
        const std::string path = key + "." + member;
        // Shared by both port members. The range is tested on the 64-bit number before the cast,
        // so 65536 is an error instead of wrapping to 0; 0 itself is accepted.
        const auto port = [&]() -> Result<std::uint16_t, std::string> {
          const std::uint64_t number = KV_TRY(read_count(item, path));
          if (number > 65535) return unexpected(backticked(path) + " must be a port");
          return static_cast<std::uint16_t>(number);
        };
        if (member == "host") {
          connection.host = KV_TRY(read_text(item, path));
        } else if (member == "destination_ip") {
          connection.destination_ip = KV_TRY(read_text(item, path));
        } else if (member == "destination_port") {
          connection.destination_port = KV_TRY(port());
        } else if (member == "source_ip") {
          connection.source_ip = KV_TRY(read_text(item, path));
        } else if (member == "source_port") {
          connection.source_port = KV_TRY(port());
        } else if (member == "network") {
          connection.network = KV_TRY(read_text(item, path));
        } else if (member == "type") {
          connection.type = KV_TRY(read_text(item, path));
        } else if (member == "process") {
          connection.process = KV_TRY(read_text(item, path));
        } else if (member == "process_path") {
          connection.process_path = KV_TRY(read_text(item, path));
        } else if (member == "uid") {
          connection.uid = static_cast<std::uint32_t>(KV_TRY(read_count(item, path)));
        } else if (member == "upload") {
          connection.upload = KV_TRY(read_count(item, path));
        } else if (member == "download") {
          connection.download = KV_TRY(read_count(item, path));
        } else if (member == "count") {
          connection.count = KV_TRY(read_count(item, path));
        } else {
          return false;
        }
        return true;
      }));
  return connection;
}

// No member is required, so an empty object is a valid step that keeps the defaults of ReloadStep.
// It still takes up a place in the `reloads` list.
Result<ReloadStep, std::string> read_reload(const Json& value, const std::string& key) {
  ReloadStep step;
  KV_TRY_VOID(read_members(
      value, key, [&](const std::string& member, const Json& item) -> Result<bool, std::string> {
        const std::string path = key + "." + member;
        if (member == "reject") {
          step.reject = KV_TRY(read_text(item, path));
        } else if (member == "delay_ms") {
          step.delay = milliseconds(KV_TRY(read_count(item, path)));
        } else if (member == "crash") {
          step.crash = KV_TRY(read_flag(item, path));
        } else if (member == "hold_while_exists") {
          // Only the path is stored; whether anything exists there is not looked at while the file
          // is being read.
          step.hold_while_exists = std::filesystem::path(KV_TRY(read_text(item, path)));
        } else {
          return false;
        }
        return true;
      }));
  return step;
}

Result<DnsEntry, std::string> read_dns_entry(const Json& value, const std::string& key) {
  DnsEntry entry;
  KV_TRY_VOID(read_members(
      value, key, [&](const std::string& member, const Json& item) -> Result<bool, std::string> {
        const std::string path = key + "." + member;
        if (member == "name") {
          entry.name = KV_TRY(read_text(item, path));
        } else if (member == "type") {
          entry.type = KV_TRY(read_text(item, path));
        } else if (member == "rcode") {
          entry.rcode = static_cast<int>(KV_TRY(read_count(item, path)));
        } else if (member == "delay_ms") {
          entry.delay = milliseconds(KV_TRY(read_count(item, path)));
        } else if (member == "status") {
          // Goes through the HTTP status check, unlike `rcode` above, which takes a plain count
          // because DNS codes are small numbers such as 3 for a name that does not exist.
          entry.status = KV_TRY(read_status(item, path));
        } else if (member == "message") {
          entry.message = KV_TRY(read_text(item, path));
        } else if (member == "answers") {
          entry.answers = KV_TRY(read_list<DnsRecord>(
              item, path,
              [](const Json& record,
                 const std::string& record_path) -> Result<DnsRecord, std::string> {
                DnsRecord answer;
                // Answer records are checked for unknown names on their own, with paths such as
                // `dns[0].answers[1].ttl`.
                KV_TRY_VOID(read_members(
                    record, record_path,
                    [&](const std::string& name, const Json& field) -> Result<bool, std::string> {
                      if (name == "data") {
                        answer.data = KV_TRY(read_text(field, record_path + ".data"));
                      } else if (name == "ttl") {
                        answer.ttl = static_cast<std::uint32_t>(
                            KV_TRY(read_count(field, record_path + ".ttl")));
                      } else if (name == "type") {
                        answer.type = KV_TRY(read_text(field, record_path + ".type"));
                      } else {
                        return false;
                      }
                      return true;
                    }));
                return answer;
              }));
        } else {
          return false;
        }
        return true;
      }));
  // Tested after all members are read, so a missing name and an empty one give the same error.
  if (entry.name.empty()) return unexpected(backticked(key) + " needs a name");
  return entry;
}

Result<AnswerOverride, std::string> read_answer(const Json& value, const std::string& key) {
  AnswerOverride answer;
  KV_TRY_VOID(read_members(
      value, key, [&](const std::string& member, const Json& item) -> Result<bool, std::string> {
        const std::string path = key + "." + member;
        if (member == "method") {
          answer.method = KV_TRY(read_text(item, path));
        } else if (member == "path") {
          answer.path = KV_TRY(read_text(item, path));
        } else if (member == "delay_ms") {
          answer.delay = milliseconds(KV_TRY(read_count(item, path)));
        } else if (member == "status") {
          answer.status = KV_TRY(read_status(item, path));
        } else if (member == "body") {
          // A text is used as it stands, without its JSON quotes; any other value is written back
          // as compact JSON, so an object can be given directly instead of as an escaped text. No
          // type is refused here.
          answer.body = item.is_string() ? item.get<std::string>() : item.dump();
        } else if (member == "body_hex") {
          // Writes the same field as `body`, for bytes that a JSON text cannot carry. The parser's
          // default object type goes through members in sorted order, so with both present
          // `body_hex` comes second and its bytes remain.
          answer.body = KV_TRY(read_hex_bytes(item, path));
        } else if (member == "pad_to_bytes") {
          answer.pad_to_bytes = KV_TRY(read_count(item, path));
        } else if (member == "times") {
          answer.times = KV_TRY(read_count(item, path));
        } else {
          return false;
        }
        return true;
      }));
  // An override without a path is refused, whether the member is missing or empty; the method may
  // be left out.
  if (answer.path.empty()) return unexpected(backticked(key) + " needs a path");
  return answer;
}

// Handles the scalar keys and `log`, and returns false without touching `behaviour` when the key
// is not one of them, so that apply_key() can go on with its own. A key added here is found before
// one of the same name there.
Result<bool, std::string> apply_start_key(Behaviour& behaviour, const std::string& key,
                                          const Json& value) {
  if (key == "version") {
    behaviour.version = KV_TRY(read_text(value, key));
  } else if (key == "start_delay_ms") {
    behaviour.start_delay = milliseconds(KV_TRY(read_count(value, key)));
  } else if (key == "never_ready") {
    behaviour.never_ready = KV_TRY(read_flag(value, key));
  } else if (key == "no_mixed_port") {
    behaviour.no_mixed_port = KV_TRY(read_flag(value, key));
  } else if (key == "log") {
    behaviour.log = KV_TRY(read_log_lines(value, key));
  } else if (key == "fatal") {
    behaviour.fatal = KV_TRY(read_text(value, key));
  } else if (key == "exit_code") {
    // Keeps the low eight bits, which is all a parent process sees of an exit status: 256 becomes
    // 0 and 300 becomes 44.
    behaviour.exit_code = static_cast<int>(KV_TRY(read_count(value, key)) & 0xFF);
  } else if (key == "crash_after_ms") {
    behaviour.crash_after = milliseconds(KV_TRY(read_count(value, key)));
  } else if (key == "crash_exit_code") {
    behaviour.crash_exit_code = static_cast<int>(KV_TRY(read_count(value, key)) & 0xFF);
  } else if (key == "crash_message") {
    behaviour.crash_message = KV_TRY(read_text(value, key));
  } else if (key == "ignore_sigterm") {
    behaviour.ignore_sigterm = KV_TRY(read_flag(value, key));
  } else if (key == "tun_starts") {
    behaviour.tun_starts = KV_TRY(read_flag(value, key));
  } else if (key == "tun_link_up") {
    behaviour.tun_link_up = KV_TRY(read_flag(value, key));
  } else if (key == "tun_error") {
    behaviour.tun_error = KV_TRY(read_text(value, key));
  } else if (key == "private_network") {
    behaviour.private_network = KV_TRY(read_flag(value, key));
  } else if (key == "time_scale") {
    // is_number() must come first, because get<double>() throws on a value that is no number.
    // Whole numbers and fractions are both fine; zero and negative factors are refused.
    if (!value.is_number() || !(value.get<double>() > 0) || !std::isfinite(value.get<double>())) {
      return unexpected(std::string("`time_scale` must be a number above 0"));
    }
    behaviour.time_scale = value.get<double>();
  } else {
    return false;
  }
  return true;
}

Result<bool, std::string> apply_key(Behaviour& behaviour, const std::string& key,
                                    const Json& value) {
  // An error from the start keys leaves this function at once; only false, meaning the key is not
  // among them, lets the chain below run.
  if (KV_TRY(apply_start_key(behaviour, key, value))) return true;
  if (key == "reject_reload") {
    behaviour.reject_reload = KV_TRY(read_text(value, key));
  } else if (key == "reloads") {
    // read_reload already has the signature read_list() calls, item first and path second, so it
    // is passed as it is; the connection, DNS and answer readers are used in the same way.
    behaviour.reloads = KV_TRY(read_list<ReloadStep>(value, key, read_reload));
  } else if (key == "delays") {
    if (!value.is_object()) return unexpected(std::string("`delays` must be an object"));
    // The names under `delays` are free, so a misspelt one is not noticed here; it just becomes an
    // entry of its own.
    for (const auto& [name, plan] : value.items()) {
      behaviour.delays[name] = KV_TRY(read_plan(plan, "delays." + name));
    }
  } else if (key == "default_delay") {
    behaviour.default_delay = KV_TRY(read_plan(value, key));
  } else if (key == "traffic") {
    behaviour.traffic = KV_TRY(read_traffic(value));
  } else if (key == "stream_interval_ms") {
    const std::uint64_t interval = KV_TRY(read_count(value, key));
    if (interval == 0) return unexpected(std::string("`stream_interval_ms` must be above 0"));
    behaviour.stream_interval = milliseconds(interval);
  } else if (key == "log_lines") {
    behaviour.log_lines = KV_TRY(read_log_lines(value, key));
  } else if (key == "streams") {
    if (!value.is_object()) return unexpected(std::string("`streams` must be an object"));
    for (const auto& [name, stream] : value.items()) {
      // Stream names are a fixed set, unlike the names under `delays`, so a typing error fails the
      // load instead of being silently ignored. A new stream has to be added to this test before a
      // file can configure it.
      if (name != "traffic" && name != "memory" && name != "connections" && name != "logs") {
        return unexpected("unknown key `streams." + name + "`");
      }
      behaviour.streams[name] = KV_TRY(read_stream(stream, "streams." + name));
    }
  } else if (key == "connections") {
    behaviour.connections = KV_TRY(read_list<SyntheticConnection>(value, key, read_connection));
  } else if (key == "dns") {
    behaviour.dns = KV_TRY(read_list<DnsEntry>(value, key, read_dns_entry));
  } else if (key == "answers") {
    behaviour.answers = KV_TRY(read_list<AnswerOverride>(value, key, read_answer));
  } else if (key == "dropped_modes") {
    behaviour.dropped_modes =
        KV_TRY(read_list<std::string>(value, key, [](const Json& item, const std::string& path) {
          return read_text(item, path);
        }));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Counts attempts from 0 and repeats the last outcome once the list is used up: with [50,
// "timeout"], attempt 0 gives 50 ms, and attempts 1 and 5 both give the timeout. An exact URL wins
// over "*", and the two lists are never combined.
DelayOutcome DelayPlan::outcome(const std::string& url, std::size_t attempt) const {
  auto found = by_url.find(url);
  if (found == by_url.end()) found = by_url.find("*");
  // Without a matching entry the outcome is a delay of 10 ms. Testing for an empty list here also
  // keeps size() - 1 below from wrapping around.
  if (found == by_url.end() || found->second.empty()) {
    return {DelayOutcome::Kind::Milliseconds, 10};
  }
  return found->second[std::min(attempt, found->second.size() - 1)];
}

std::chrono::milliseconds Behaviour::scaled(std::chrono::milliseconds wanted) const {
  return milliseconds(
      static_cast<std::int64_t>(std::llround(static_cast<double>(wanted.count()) * time_scale)));
}

const StreamBehaviour& Behaviour::stream(const std::string& name) const {
  // Static, so that the reference returned for a stream the file does not name stays valid after
  // the call. For a named stream the reference points into this Behaviour and must not outlive it.
  static const StreamBehaviour kPlain;
  const auto found = streams.find(name);
  return found == streams.end() ? kPlain : found->second;
}

Result<Behaviour, std::string> load_behaviour(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / kBehaviourFileName;
  auto text = platform::read_file(path);
  if (!text) {
    // A missing file is the normal case of an engine with nothing scripted and gives the defaults.
    // Any other read error is reported, so a file that exists but cannot be read does not pass for
    // no script.
    if (text.error().kind() == platform::IoErrorKind::NotFound) return Behaviour{};
    return unexpected("test engine: cannot read " + path.string() + ": " +
                      text.error().to_string());
  }
  // Declared outside the try block because the result is used after it. An empty file is a parse
  // error, not an empty script; `{}` is the smallest file that gives the defaults.
  Json root;
  try {
    root = Json::parse(*text);
  } catch (const Json::parse_error& error) {
    return unexpected("test engine: " + path.string() + ": " + error.what());
  }
  if (!root.is_object()) return unexpected("test engine: " + path.string() + " is not an object");
  Behaviour behaviour;
  for (const auto& [key, value] : root.items()) {
    // The result is taken apart by hand so that the file's path can be put before the message: an
    // error means a bad value, and a false inside a good result means a key that neither
    // apply_key() nor apply_start_key() knows.
    auto applied = apply_key(behaviour, key, value);
    if (!applied) return unexpected("test engine: " + path.string() + ": " + applied.error());
    if (!*applied)
      return unexpected("test engine: " + path.string() + ": unknown key `" + key + "`");
  }
  return behaviour;
}

}  // namespace korvalen::test_engine
