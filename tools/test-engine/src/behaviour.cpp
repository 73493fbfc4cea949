#include "behaviour.h"

#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/platform/files.h"

namespace korvalen::test_engine {
namespace {

using Json = nlohmann::json;

Result<std::uint64_t, std::string> read_count(const Json& value, std::string_view key) {
  if (!value.is_number_unsigned()) {
    return unexpected("`" + std::string(key) + "` must be a non-negative integer");
  }
  return value.get<std::uint64_t>();
}

Result<std::string, std::string> read_text(const Json& value, std::string_view key) {
  if (!value.is_string()) return unexpected("`" + std::string(key) + "` must be a string");
  return value.get<std::string>();
}

Result<bool, std::string> read_flag(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return unexpected("`" + std::string(key) + "` must be true or false");
  return value.get<bool>();
}

Result<std::vector<LogLine>, std::string> read_log_lines(const Json& value, std::string_view key) {
  std::vector<LogLine> lines;
  const std::string shape = "`" + std::string(key) + "` must be a list of {level, message}";
  if (!value.is_array()) return unexpected(shape);
  for (const Json& item : value) {
    if (!item.is_object() || !item.contains("level") || !item.contains("message") ||
        !item["level"].is_string() || !item["message"].is_string()) {
      return unexpected(shape);
    }
    lines.push_back({item["level"].get<std::string>(), item["message"].get<std::string>()});
  }
  return lines;
}

Result<DelayOutcome, std::string> read_delay(const Json& value, std::string_view key) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return DelayOutcome{DelayOutcome::Kind::Milliseconds, value.get<std::uint32_t>()};
  }
  if (value == "timeout") return DelayOutcome{DelayOutcome::Kind::Timeout, 0};
  if (value == "error") return DelayOutcome{DelayOutcome::Kind::Error, 0};
  return unexpected("`" + std::string(key) + "` must be milliseconds, \"timeout\" or \"error\"");
}

Result<std::vector<TrafficSample>, std::string> read_traffic(const Json& value) {
  std::vector<TrafficSample> samples;
  const std::string shape = "`traffic` must be a list of {up, down}";
  if (!value.is_array()) return unexpected(shape);
  for (const Json& item : value) {
    if (!item.is_object() || !item.contains("up") || !item.contains("down") ||
        !item["up"].is_number_unsigned() || !item["down"].is_number_unsigned()) {
      return unexpected(shape);
    }
    samples.push_back({item["up"].get<std::uint64_t>(), item["down"].get<std::uint64_t>()});
  }
  return samples;
}

Result<void, std::string> apply_key(Behaviour& behaviour, const std::string& key,
                                    const Json& value) {
  using std::chrono::milliseconds;
  if (key == "version") {
    behaviour.version = KV_TRY(read_text(value, key));
  } else if (key == "start_delay_ms") {
    behaviour.start_delay = milliseconds(KV_TRY(read_count(value, key)));
  } else if (key == "never_ready") {
    behaviour.never_ready = KV_TRY(read_flag(value, key));
  } else if (key == "log") {
    behaviour.log = KV_TRY(read_log_lines(value, key));
  } else if (key == "fatal") {
    behaviour.fatal = KV_TRY(read_text(value, key));
  } else if (key == "exit_code") {
    behaviour.exit_code = static_cast<int>(KV_TRY(read_count(value, key)) & 0xFF);
  } else if (key == "crash_after_ms") {
    behaviour.crash_after = milliseconds(KV_TRY(read_count(value, key)));
  } else if (key == "crash_exit_code") {
    behaviour.crash_exit_code = static_cast<int>(KV_TRY(read_count(value, key)) & 0xFF);
  } else if (key == "crash_message") {
    behaviour.crash_message = KV_TRY(read_text(value, key));
  } else if (key == "ignore_sigterm") {
    behaviour.ignore_sigterm = KV_TRY(read_flag(value, key));
  } else if (key == "reject_reload") {
    behaviour.reject_reload = KV_TRY(read_text(value, key));
  } else if (key == "delays") {
    if (!value.is_object()) return unexpected(std::string("`delays` must be an object"));
    for (const auto& [name, outcome] : value.items()) {
      behaviour.delays[name] = KV_TRY(read_delay(outcome, "delays." + name));
    }
  } else if (key == "default_delay") {
    behaviour.default_delay = KV_TRY(read_delay(value, key));
  } else if (key == "traffic") {
    behaviour.traffic = KV_TRY(read_traffic(value));
  } else if (key == "stream_interval_ms") {
    const std::uint64_t interval = KV_TRY(read_count(value, key));
    if (interval == 0) return unexpected(std::string("`stream_interval_ms` must be above 0"));
    behaviour.stream_interval = milliseconds(interval);
  } else if (key == "log_lines") {
    behaviour.log_lines = KV_TRY(read_log_lines(value, key));
  } else {
    return unexpected("unknown key `" + key + "`");
  }
  return {};
}

}  // namespace

Result<Behaviour, std::string> load_behaviour(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / kBehaviourFileName;
  auto text = platform::read_file(path);
  if (!text) {
    if (text.error().kind() == platform::IoErrorKind::NotFound) return Behaviour{};
    return unexpected("test engine: cannot read " + path.string() + ": " +
                      text.error().to_string());
  }
  auto document = korvalen::json::parse(*text);
  if (!document) {
    return unexpected("test engine: " + path.string() + ": " + document.error().to_string());
  }
  const Json root = korvalen::json::to_nlohmann(*document);
  if (!root.is_object()) return unexpected("test engine: " + path.string() + " is not an object");
  Behaviour behaviour;
  for (const auto& [key, value] : root.items()) {
    auto applied = apply_key(behaviour, key, value);
    if (!applied) return unexpected("test engine: " + path.string() + ": " + applied.error());
  }
  return behaviour;
}

}  // namespace korvalen::test_engine
