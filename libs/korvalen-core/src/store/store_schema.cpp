/*
 * Converts a whole store between JSON text and a StoreSchema value. Reading parses the text once
 * and walks the resulting tree twice: the first pass takes just the schema version, so that a
 * document from a newer schema is turned down before its other fields are interpreted, and the
 * second fills the store field by field. Writing streams the members through one JsonWriter in a
 * fixed order. The reader finds its way by positions in a field table, so the table, the switch
 * over it and the keys written have to change together.
 */
#include "korvalen/store/store_schema.h"

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/json/record_reader.h"

namespace korvalen::store {

using json::FieldSpec;
using json::JsonError;
using json::Source;
using json::StructShape;
using json::Value;

namespace {

constexpr FieldSpec kVersionFields[] = {{"schema_version", false}};
// An entry's position is the number that the switch in read_store receives. A new field goes at
// the end with a case of its own; moving an entry without renumbering the cases would feed one
// member's JSON to another's deserializer.
constexpr FieldSpec kStoreFields[] = {{"schema_version", false},
                                      {"profiles", true},
                                      {"overrides", true},
                                      {"engine", false},
                                      {"active_profile", false},
                                      {"ui", false},
                                      {"logs", false},
                                      {"update", false},
                                      {"process_rules", false},
                                      {"custom_groups", false},
                                      {"user_rules", false},
                                      {"rule_sets", false},
                                      {"dns", false}};

constexpr StructShape kVersionShape{"Version", kVersionFields};
constexpr StructShape kStoreShape{"StoreSchema", kStoreFields};

// The gate's view of the document: only schema_version is read, 0 when absent.
Result<std::uint32_t, JsonError> read_version(Value& document) {
  std::uint32_t version = 0;
  // The field index is ignored because the shape holds a single field.
  KV_TRY_VOID(json::read_struct(document, kVersionShape, Source::Text, [&](std::size_t, Value& v) {
    return json::read_into(v, version);
  }));
  return version;
}

// Joins deserializers that return a value to the read_struct callback, which returns no value. On
// failure the error is passed on and `out` keeps what it held; on success the value is moved into
// it.
template <typename T>
Result<void, JsonError> assign(Result<T, JsonError> result, T& out) {
  if (!result) return unexpected(std::move(result).error());
  out = std::move(result).value();
  return {};
}

Result<StoreSchema, JsonError> read_store(Value& document) {
  StoreSchema store;
  // Set by hand so that a document without the field reads as 0, the oldest version, whatever
  // default the type carries.
  store.schema_version = 0;
  KV_TRY_VOID(
      json::read_struct(document, kStoreShape, Source::Text,
                        [&](std::size_t field, Value& v) -> Result<void, JsonError> {
                          // The cases are positions in kStoreFields: 3 is "engine", 9 is
                          // "custom_groups".
                          switch (field) {
                            case 0:
                              return json::read_into(v, store.schema_version);
                            case 1:
                              return assign(deserialize_profiles(v), store.profiles);
                            case 2:
                              return assign(deserialize_overrides(v), store.overrides);
                            case 3:
                              return assign(deserialize_engine_config(v), store.engine);
                            case 4:
                              return json::read_into(v, store.active_profile);
                            case 5:
                              return assign(deserialize_ui_settings(v), store.ui);
                            case 6:
                              return assign(deserialize_log_settings(v), store.logs);
                            case 7:
                              return assign(deserialize_update_settings(v), store.update);
                            case 8:
                              return assign(deserialize_process_rule(v), store.process_rules);
                            case 9:
                              return assign(deserialize_custom_groups(v), store.custom_groups);
                            case 10:
                              return assign(deserialize_user_rules(v), store.user_rules);
                            case 11:
                              return assign(deserialize_rule_set(v), store.rule_sets);
                            // Stands for position 12, "dns". A field appended to the table without
                            // its own case would land here too and be read as DNS settings.
                            default:
                              return assign(deserialize_dns_settings(v), store.dns);
                          }
                        }));
  return store;
}

}  // namespace

Result<StoreSchema, CoreError> parse_store(std::string_view document) {
  // Record readers report repeated keys by field name, so the tree keeps them.
  auto parsed = json::parse(document, {.keep_duplicate_keys = true});
  if (!parsed) return unexpected(CoreError::json(std::move(parsed).error()));
  Value& root = *parsed;

  // Both passes take the same tree by mutable reference, so this one has to leave it usable for
  // read_store.
  auto version = read_version(root);
  if (!version) return unexpected(CoreError::json(std::move(version).error()));
  // An equal or older version goes on. If kSchemaVersion were 3, a document with 4 would be
  // refused, while 3, 2 and a missing version (0) would be read.
  if (*version > kSchemaVersion)
    return unexpected(CoreError::schema_too_new(*version, kSchemaVersion));

  auto store = read_store(root);
  if (!store) return unexpected(CoreError::json(std::move(store).error()));
  // An older document is raised to the current number in memory, so serializing it again writes
  // the current version. Its fields went through the same table as those of a current document; no
  // separate conversion happens here.
  if (store->schema_version < kSchemaVersion) store->schema_version = kSchemaVersion;
  return std::move(store).value();
}

Result<std::string, JsonError> serialize_store(const StoreSchema& store) {
  json::JsonWriter writer(json::Layout::Pretty);
  // A store is mostly its profiles' and overrides' texts and its rule sets' entries: room for
  // them is made at once, with a little more for escapes (a line break is written as two bytes)
  // and each entry's line. Growing a text of tens of megabytes step by step would copy it, and
  // fault in fresh pages, again at every step.
  std::size_t text_bytes = 4096;
  for (const Profile& profile : store.profiles) text_bytes += profile.content.size() + 256;
  for (const OverrideDef& override_def : store.overrides) {
    text_bytes += override_def.content.size() + 256;
  }
  for (const RuleSet& rule_set : store.rule_sets) {
    for (const std::string& entry : rule_set.payload) text_bytes += entry.size() + 16;
  }
  // Two profiles of 1,000,000 bytes and nothing else give 4096 + 2 * 1,000,256 = 2,004,608, and a
  // sixteenth more for escapes makes 2,129,896 bytes.
  writer.reserve(text_bytes + text_bytes / 16);
  writer.begin_object();
  writer.key("schema_version");
  writer.unsigned_integer(store.schema_version);
  // The serialize_* helpers are called with no key before them, so they have to write their own;
  // the write_* helpers below write just the value and need writer.key() first.
  serialize_profiles(writer, store.profiles);
  serialize_overrides(writer, store.overrides);
  writer.key("engine");
  write_engine_config(writer, store.engine);
  writer.key("active_profile");
  // The key is written even when no profile is active, with null as its value.
  if (store.active_profile) {
    writer.string(*store.active_profile);
  } else {
    writer.null();
  }
  writer.key("ui");
  write_ui_settings(writer, store.ui);
  writer.key("logs");
  write_log_settings(writer, store.logs);
  writer.key("update");
  write_update_settings(writer, store.update);
  serialize_process_rules(writer, store.process_rules);
  serialize_custom_groups(writer, store.custom_groups);
  serialize_user_rules(writer, store.user_rules);
  serialize_rule_sets(writer, store.rule_sets);
  writer.key("dns");
  write_dns_settings(writer, store.dns);
  writer.end_object();
  return writer.take();
}

// Everything comes from StoreSchema's own member defaults, including the version, which read_store
// replaces by 0 before reading.
StoreSchema default_store() { return StoreSchema{}; }

}  // namespace korvalen::store
