#pragma once

// The failure of a script override, shared by the parent and the script worker. The order of
// the kinds is fixed: the worker names a kind by its text, the parent reads it back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::overrides {

enum class ScriptErrorKind : std::uint8_t { Runtime, NotObject, Json, Timeout, Budget, Worker };

class ScriptError {
 public:
  // Runtime and Json carry a fixed text in the message language current when they are made
  // (the worker's own details never reach the parent); the other kinds carry nothing.
  static ScriptError of_kind(ScriptErrorKind kind);
  static ScriptError runtime() { return of_kind(ScriptErrorKind::Runtime); }
  static ScriptError not_object() { return of_kind(ScriptErrorKind::NotObject); }
  static ScriptError json() { return of_kind(ScriptErrorKind::Json); }
  static ScriptError timeout() { return of_kind(ScriptErrorKind::Timeout); }
  static ScriptError budget() { return of_kind(ScriptErrorKind::Budget); }
  static ScriptError worker() { return of_kind(ScriptErrorKind::Worker); }

  ScriptErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  bool operator==(const ScriptError&) const = default;

 private:
  ScriptError(ScriptErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ScriptErrorKind kind_;
  std::string detail_;
};

// "runtime", "notobject", "json", "timeout", "budget", "worker".
std::string_view script_error_kind_text(ScriptErrorKind kind);
// The kind a text names, or nothing for a text that names none.
std::optional<ScriptErrorKind> script_error_kind_from_text(std::string_view text);

// The display text in the message language current now.
std::string script_error_message(const ScriptError& error);

}  // namespace korvalen::overrides
