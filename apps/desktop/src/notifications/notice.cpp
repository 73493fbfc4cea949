/*
 * Converts notices between the Notice struct and JSON, and builds new ones. The text tables serve
 * both directions for kinds and actions, and the field table names the keys that read_notice
 * fills, while notice_to_json writes the same keys by hand. A change to the wire form therefore
 * has to be made in the table, in the argument list of read_notice and in notice_to_json together.
 */
#include "notifications/notice.h"

#include <array>
#include <cmath>

#include "app/command_args.h"
#include "korvalen/json/record_reader.h"

namespace korvalen::desktop {
namespace {

// Listed in the order of the NoticeKind enumerators, because kind_text uses the enumerator's
// number as the index; kActionTexts follows NoticeAction in the same way. A new enumerator needs
// its text at the same position.
constexpr std::string_view kKindTexts[] = {"success", "info", "warning", "error", "progress"};
constexpr std::string_view kActionTexts[] = {"settings",      "diagnostics",     "logs",
                                             "profiles",      "nodes",           "continueSetup",
                                             "retryDownload", "retrySystemProxy"};

// Same order as the members passed to read_record in read_notice. The flag marks a required key,
// which is set for "kind" alone.
constexpr std::array<json::FieldSpec, 19> kNoticeFields = {{
    {"id", false},          {"kind", true},         {"code", false},      {"title", false},
    {"titleKey", false},    {"description", false}, {"details", false},   {"source", false},
    {"operationId", false}, {"dedupeKey", false},   {"duration", false},  {"actions", false},
    {"progress", false},    {"createdAt", false},   {"updatedAt", false}, {"readAt", false},
    {"resolvedAt", false},  {"count", false},       {"dismissed", false},
}};
constexpr json::StructShape kNoticeShape{"Notice", kNoticeFields};

// progress: any JSON number, or null for none. A type of its own so that the record reader
// finds this reading for it.
struct Progress {
  std::optional<double> value;
};

Result<void, json::JsonError> read_into(const json::Value& value, Progress& out) {
  if (value.is_null()) {
    out.value.reset();
    return {};
  }
  double number = 0;
  // The qualified name is needed: ordinary lookup would stop at the read_into of this unnamed
  // namespace and not reach the number overload outside it.
  KV_TRY_VOID(desktop::read_into(value, number));
  out.value = number;
  return {};
}

// Absent becomes null instead of 0, so a missing time or duration stays distinct from a real zero.
nlohmann::ordered_json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<void, json::JsonError> read_into(const json::Value& value, NoticeKind& out) {
  return json::read_enum(value, "NoticeKind", kKindTexts, out);
}

Result<void, json::JsonError> read_into(const json::Value& value, NoticeAction& out) {
  return json::read_enum(value, "NoticeAction", kActionTexts, out);
}

std::string_view kind_text(NoticeKind kind) { return kKindTexts[static_cast<int>(kind)]; }
std::string_view action_text(NoticeAction action) { return kActionTexts[static_cast<int>(action)]; }

Notice make_notice(NoticeKind kind, std::string code, std::string source) {
  Notice notice;
  notice.kind = kind;
  notice.code = std::move(code);
  // Copied before the next line moves the source away; in the other order the operation id would
  // be taken from a moved-from string.
  notice.operation_id = source;
  notice.source = std::move(source);
  return notice;
}

nlohmann::ordered_json notice_to_json(const Notice& notice) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order on the
  // wire.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = notice.id;
  json["kind"] = kind_text(notice.kind);
  json["code"] = notice.code;
  json["title"] = notice.title;
  json["titleKey"] = notice.title_key;
  json["description"] = notice.description;
  json["details"] = notice.details;
  json["source"] = notice.source;
  json["operationId"] = notice.operation_id;
  json["dedupeKey"] = notice.dedupe_key;
  json["duration"] = optional_number(notice.duration);
  // Created as an array first so that a notice without actions carries [] and not null.
  json["actions"] = nlohmann::ordered_json::array();
  for (const NoticeAction action : notice.actions) json["actions"].push_back(action_text(action));
  // JSON has no form for infinity or NaN.
  json["progress"] = notice.progress && std::isfinite(*notice.progress)
                         ? nlohmann::ordered_json(*notice.progress)
                         : nlohmann::ordered_json(nullptr);
  json["createdAt"] = notice.created_at;
  json["updatedAt"] = notice.updated_at;
  json["readAt"] = optional_number(notice.read_at);
  json["resolvedAt"] = optional_number(notice.resolved_at);
  json["count"] = notice.count;
  json["dismissed"] = notice.dismissed;
  return json;
}

Result<Notice, json::JsonError> read_notice(json::Value& value) {
  Notice n;
  // Read into a local of the special type, since a plain optional member would not select the
  // reading defined above; the value is copied over once the record has been accepted.
  Progress progress;
  KV_TRY_VOID(json::read_record(
      value, kNoticeShape, json::Source::Argument, n.id, n.kind, n.code, n.title, n.title_key,
      n.description, n.details, n.source, n.operation_id, n.dedupe_key, n.duration, n.actions,
      progress, n.created_at, n.updated_at, n.read_at, n.resolved_at, n.count, n.dismissed));
  n.progress = progress.value;
  return n;
}

}  // namespace korvalen::desktop
