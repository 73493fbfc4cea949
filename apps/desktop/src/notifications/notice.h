#pragma once

// One notification: its record, its wire form for the UI (19 camelCase keys in a fixed order)
// and the reading of a notice the UI publishes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/json/json_value.h"

namespace korvalen::desktop {

enum class NoticeKind { Success, Info, Warning, Error, Progress };

enum class NoticeAction {
  Settings,
  Diagnostics,
  Logs,
  Profiles,
  Nodes,
  ContinueSetup,
  RetryDownload,
  RetrySystemProxy,
};

struct Notice {
  std::string id;
  NoticeKind kind = NoticeKind::Info;
  std::string code;
  std::string title;
  std::string title_key;
  std::string description;
  std::string details;
  std::string source;
  std::string operation_id;
  std::string dedupe_key;
  std::optional<std::uint64_t> duration;  // ms; none: stays until dismissed or resolved
  std::vector<NoticeAction> actions;
  std::optional<double> progress;  // percent
  std::uint64_t created_at = 0;    // Unix ms
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> read_at;
  std::optional<std::uint64_t> resolved_at;
  std::uint32_t count = 0;
  bool dismissed = false;

  // Never serialized.
  std::optional<std::uint64_t> remaining;  // display time left, ms
  bool paused = false;
  bool restarted = false;      // a new run of the notice's operation began since it was posted
  std::uint64_t sequence = 0;  // with id, identifies one shown version of the notice
};

std::string_view kind_text(NoticeKind kind);
std::string_view action_text(NoticeAction action);

// A notice of `kind`, `code` and `source` whose operation id is the source; everything else
// empty, absent or zero.
Notice make_notice(NoticeKind kind, std::string code, std::string source);

// Reads a kind or an action by its exact name; any other name is refused with the list of
// accepted names.
Result<void, json::JsonError> read_into(const json::Value& value, NoticeKind& out);
Result<void, json::JsonError> read_into(const json::Value& value, NoticeAction& out);

// The wire form: all 19 keys in order; absent values and non-finite progress are null.
nlohmann::ordered_json notice_to_json(const Notice& notice);

// A notice in the wire form as the UI sends it: "kind" required, every other key optional with
// its default, unknown keys skipped. The fields that are never serialized start empty.
Result<Notice, json::JsonError> read_notice(json::Value& value);

}  // namespace korvalen::desktop
