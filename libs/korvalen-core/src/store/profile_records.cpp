/*
 * Converts profile and override records between JSON and their structs. Reading is driven by field
 * tables, whose entries are paired by position with the members handed to json::read_record;
 * writing spells out the same keys by hand, in the same order. Nothing ties the two sides
 * together, so a new field needs a table entry, a reader argument at the same position and a
 * writer step. The deserialize functions take one record or a list, and the serialize functions
 * produce either a member of a larger object or a text of its own.
 */
#include "korvalen/store/profile_records.h"

namespace korvalen::store {

using json::FieldSpec;
using json::JsonError;
using json::JsonWriter;
using json::Source;
using json::StructShape;
using json::Value;

namespace {

// Indexed by the enum's numeric value when writing and passed to read_enum when reading, so the
// order must follow the enum's declaration. These texts are part of the stored form: changing one
// would make existing records unreadable.
constexpr std::string_view kProfileKindTexts[] = {"remote", "local"};
constexpr std::string_view kOverrideKindTexts[] = {"merge", "script"};

// Keys flagged true in these tables are written unconditionally by the writers below. Keep that so
// when changing a flag or making a write conditional.
constexpr FieldSpec kTrafficFields[] = {
    {"upload", true}, {"download", true}, {"total", true}, {"expire", false}};
constexpr FieldSpec kNodeChangesFields[] = {{"added", true}, {"removed", true}, {"changed", true}};
constexpr FieldSpec kOutcomeFields[] = {
    {"ok", true}, {"changes", false}, {"detail", false}, {"at", true}};
constexpr FieldSpec kProfileFields[] = {{"id", true},
                                        {"name", true},
                                        {"kind", true},
                                        {"url", false},
                                        {"content", false},
                                        {"update_interval_min", false},
                                        {"override_ids", false},
                                        {"last_updated", false},
                                        {"traffic", false},
                                        {"last_update", false}};
constexpr FieldSpec kOverrideFields[] = {{"id", true},      {"name", true},
                                         {"kind", true},    {"enabled", true},
                                         {"content", true}, {"last_error", false}};

constexpr StructShape kTrafficShape{"TrafficInfo", kTrafficFields};
constexpr StructShape kNodeChangesShape{"NodeChanges", kNodeChangesFields};
constexpr StructShape kOutcomeShape{"UpdateOutcome", kOutcomeFields};
constexpr StructShape kProfileShape{"Profile", kProfileFields};
constexpr StructShape kOverrideShape{"OverrideDef", kOverrideFields};

}  // namespace

// The readers of the records' own types live in this namespace, where the generic field,
// optional and list readers find them. Nested records are always read as stored text.
static Result<void, JsonError> read_into(Value& value, ProfileKind& out) {
  return json::read_enum(value, "ProfileKind", kProfileKindTexts, out);
}

static Result<void, JsonError> read_into(Value& value, OverrideKind& out) {
  return json::read_enum(value, "OverrideKind", kOverrideKindTexts, out);
}

static Result<void, JsonError> read_into(Value& value, TrafficInfo& out) {
  // The members follow the order of the table. Swapping two of the same type would still compile
  // and would exchange their values without an error.
  return json::read_record(value, kTrafficShape, Source::Text, out.upload, out.download, out.total,
                           out.expire);
}

static Result<void, JsonError> read_into(Value& value, NodeChanges& out) {
  return json::read_record(value, kNodeChangesShape, Source::Text, out.added, out.removed,
                           out.changed);
}

static Result<void, JsonError> read_into(Value& value, UpdateOutcome& out) {
  // The "changes" member is a record of its own and comes back to the NodeChanges overload above
  // by way of the optional reader.
  return json::read_record(value, kOutcomeShape, Source::Text, out.ok, out.changes, out.detail,
                           out.at);
}

std::string_view profile_kind_text(ProfileKind kind) {
  // Needs a declared kind with an entry at its index; the lookup has no bounds check.
  return kProfileKindTexts[static_cast<std::size_t>(kind)];
}

std::string_view override_kind_text(OverrideKind kind) {
  return kOverrideKindTexts[static_cast<std::size_t>(kind)];
}

// Gives a complete record or the first error, never a half-filled one. The value is passed on by
// non-const reference, so callers should not count on the tree being unchanged afterwards.
// `source` applies to the profile's own fields, while the nested traffic and update records are
// read as text regardless.
Result<Profile, JsonError> deserialize_profile(Value& value, Source source) {
  Profile p;
  KV_TRY_VOID(json::read_record(value, kProfileShape, source, p.id, p.name, p.kind, p.url,
                                p.content, p.update_interval_min, p.override_ids, p.last_updated,
                                p.traffic, p.last_update));
  return p;
}

Result<OverrideDef, JsonError> deserialize_override(Value& value, Source source) {
  OverrideDef o;
  KV_TRY_VOID(json::read_record(value, kOverrideShape, source, o.id, o.name, o.kind, o.enabled,
                                o.content, o.last_error));
  return o;
}

// The lambda hands the list's `source` to the items, so a list and a single record are read under
// the same rules.
Result<std::vector<Profile>, JsonError> deserialize_profiles(Value& value, Source source) {
  return json::read_list<Profile>(value,
                                  [&](Value& item) { return deserialize_profile(item, source); });
}

Result<std::vector<OverrideDef>, JsonError> deserialize_overrides(Value& value, Source source) {
  return json::read_list<OverrideDef>(
      value, [&](Value& item) { return deserialize_override(item, source); });
}

namespace {

void write_traffic(JsonWriter& writer, const TrafficInfo& traffic) {
  writer.begin_object();
  writer.key("upload");
  writer.unsigned_integer(traffic.upload);
  writer.key("download");
  writer.unsigned_integer(traffic.download);
  writer.key("total");
  writer.unsigned_integer(traffic.total);
  // Written even though its table flag is false, so a traffic object from here has all four keys.
  writer.key("expire");
  writer.unsigned_integer(traffic.expire);
  writer.end_object();
}

void write_outcome(JsonWriter& writer, const UpdateOutcome& outcome) {
  writer.begin_object();
  writer.key("ok");
  writer.boolean(outcome.ok);
  // Unset changes are left out rather than written as null or as three zeros, so a reader can tell
  // "not known" from "nothing changed". An unset detail is left out in the same way.
  if (outcome.changes) {
    writer.key("changes");
    writer.begin_object();
    writer.key("added");
    writer.unsigned_integer(outcome.changes->added);
    writer.key("removed");
    writer.unsigned_integer(outcome.changes->removed);
    writer.key("changed");
    writer.unsigned_integer(outcome.changes->changed);
    writer.end_object();
  }
  if (outcome.detail) {
    writer.key("detail");
    writer.string(*outcome.detail);
  }
  writer.key("at");
  writer.unsigned_integer(outcome.at);
  writer.end_object();
}

// to_compact takes one value and a function that writes it. The lambda makes the whole vector that
// value, so the writer for a single record also serves for lists.
template <typename T, typename WriteOne>
std::string compact_list(const std::vector<T>& items, WriteOne write_one) {
  return json::to_compact(items, [&](JsonWriter& writer, const std::vector<T>& list) {
    json::write_array(writer, list, write_one);
  });
}

}  // namespace

void write_profile(JsonWriter& writer, const Profile& profile) {
  writer.begin_object();
  writer.key("id");
  writer.string(profile.id);
  writer.key("name");
  writer.string(profile.name);
  writer.key("kind");
  writer.string(profile_kind_text(profile.kind));
  // A profile without a URL has no "url" key at all, in contrast to last_updated below.
  if (profile.url) {
    writer.key("url");
    writer.string(*profile.url);
  }
  writer.key("content");
  writer.string(profile.content);
  writer.key("update_interval_min");
  writer.unsigned_integer(profile.update_interval_min);
  writer.key("override_ids");
  json::write_string_array(writer, profile.override_ids);
  writer.key("last_updated");
  // This key stays in the output and is null when unset, unlike url, traffic and last_update,
  // which disappear. Consumers of the JSON can see the difference, so keep the two styles apart.
  if (profile.last_updated) {
    writer.unsigned_integer(*profile.last_updated);
  } else {
    writer.null();
  }
  if (profile.traffic) {
    writer.key("traffic");
    write_traffic(writer, *profile.traffic);
  }
  if (profile.last_update) {
    writer.key("last_update");
    write_outcome(writer, *profile.last_update);
  }
  writer.end_object();
}

void write_override(JsonWriter& writer, const OverrideDef& override_def) {
  writer.begin_object();
  writer.key("id");
  writer.string(override_def.id);
  writer.key("name");
  writer.string(override_def.name);
  writer.key("kind");
  writer.string(override_kind_text(override_def.kind));
  writer.key("enabled");
  writer.boolean(override_def.enabled);
  writer.key("content");
  writer.string(override_def.content);
  // The key is present just while an error is recorded, so its absence means there is none.
  if (override_def.last_error) {
    writer.key("last_error");
    writer.string(*override_def.last_error);
  }
  writer.end_object();
}

// Writes a key and its array without an enclosing object, so the caller must have an object open
// in `writer` and must close it. serialize_overrides works the same way.
void serialize_profiles(JsonWriter& writer, const std::vector<Profile>& profiles) {
  writer.key("profiles");
  json::write_array(writer, profiles, write_profile);
}

void serialize_overrides(JsonWriter& writer, const std::vector<OverrideDef>& overrides) {
  writer.key("overrides");
  json::write_array(writer, overrides, write_override);
}

// Produces a complete JSON text with its own writer, using the same record writer as the stored
// list, so both carry the same keys.
std::string serialize_profile_compact(const Profile& profile) {
  return json::to_compact(profile, write_profile);
}

std::string serialize_profiles_compact(const std::vector<Profile>& profiles) {
  return compact_list(profiles, write_profile);
}

std::string serialize_override_compact(const OverrideDef& override_def) {
  return json::to_compact(override_def, write_override);
}

// The result is a bare array, without the "overrides" key that serialize_overrides puts in front.
std::string serialize_overrides_compact(const std::vector<OverrideDef>& overrides) {
  return compact_list(overrides, write_override);
}

}  // namespace korvalen::store
