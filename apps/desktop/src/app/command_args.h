#pragma once

// The arguments of one UI command: one JSON object whose keys are the command's parameter names
// in camelCase. Each key is read with the strict record readers; a missing or mistyped value
// fails the call before the command body runs with
//   "invalid args `{key}` for command `{command}`: {reason}"
// where the reason for an absent key is "command {command} missing required key {key}" and
// otherwise the JSON reader's own message.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/json/json_value.h"
#include "korvalen/json/record_reader.h"

namespace korvalen::desktop {

// A command's answer: a JSON value (null for commands without a result).
using CommandValue = nlohmann::ordered_json;

// A command's failure: as a rule one text, for a few commands a JSON object.
struct CommandFailure {
  CommandValue value;
  static CommandFailure text(std::string message) { return {CommandValue(std::move(message))}; }
};

using CommandResult = Result<CommandValue, CommandFailure>;

// Any JSON number (integer, negative or fractional) as a double.
Result<void, json::JsonError> read_into(const json::Value& value, double& out);

class CommandArgs {
 public:
  CommandArgs(std::string_view command, json::Value arguments)
      : command_(command), arguments_(std::move(arguments)) {}

  // The value under `key`, read with `read(value, out)`.
  template <typename T, typename Read>
  Result<T, CommandFailure> read(std::string_view key, Read&& read) {
    json::Value* value = find(key);
    if (value == nullptr) return unexpected(missing(key));
    T out{};
    auto done = read(*value, out);
    if (!done) return unexpected(invalid(key, done.error()));
    return out;
  }

  template <typename T>
  Result<T, CommandFailure> required(std::string_view key) {
    return read<T>(key, [](json::Value& value, T& out) { return read_value(value, out); });
  }

  // A file-system path given as text. A path with a NUL character is refused: the system would
  // take it as ending there, a different file from the one named.
  Result<std::string, CommandFailure> path(std::string_view key);

  // Absent and null both give none.
  template <typename T>
  Result<std::optional<T>, CommandFailure> optional(std::string_view key) {
    json::Value* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    T out{};
    auto done = read_value(*value, out);
    if (!done) return unexpected(invalid(key, done.error()));
    return std::optional<T>(std::move(out));
  }

  std::string_view command() const { return command_; }

 private:
  template <typename T>
  static Result<void, json::JsonError> read_value(json::Value& value, T& out) {
    return read_into(value, out);
  }

  json::Value* find(std::string_view key);
  CommandFailure missing(std::string_view key) const;
  CommandFailure invalid(std::string_view key, const json::JsonError& error) const;

  std::string command_;
  json::Value arguments_;
};

}  // namespace korvalen::desktop
