/*
 * Converts a config package between its JSON file form and ConfigPackage. Reading goes through
 * parse_package for the structure, then checks the package version and the schema version; the
 * content rules of validate_config_package are not applied here and remain for the caller. Writing
 * emits indented JSON with the version fields first and the payload as a nested object.
 */
#include "korvalen/render/config_package_file.h"

#include <array>
#include <utility>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/json/record_reader.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::render {
namespace {

// The positions are the field numbers that the switch in parse_package receives.
constexpr std::array<json::FieldSpec, 4> kPackageFields = {{
    {"package_version", true},
    {"created_at", false},
    {"schema_version", true},
    {"payload", true},
}};
constexpr json::StructShape kPackageShape{"ConfigPackage", kPackageFields};

Result<ConfigPackage, json::JsonError> parse_package(std::string_view bytes) {
  json::Value document = KV_TRY(json::parse(bytes));
  if (!document.is_object()) return unexpected(json::invalid_type(document, "struct ConfigPackage"));
  ConfigPackage package;
  KV_TRY_VOID(json::read_struct(
      document, kPackageShape, json::Source::Text,
      [&package](std::size_t field, json::Value& value) -> Result<void, json::JsonError> {
        switch (field) {
          case 0:
            return json::read_into(value, package.package_version);
          case 1:
            return json::read_into(value, package.created_at);
          case 2:
            return json::read_into(value, package.schema_version);
          default:
            package.payload = KV_TRY(deserialize_config_payload(value));
            return {};
        }
      }));
  return package;
}

}  // namespace

Result<ConfigPackage, PackageError> read_config_package(std::string_view bytes) {
  auto parsed = parse_package(bytes);
  // Any failure in parse_package, from broken JSON to a bad payload field, is reported as the one
  // Format error.
  if (!parsed) return unexpected(PackageError::Format);
  ConfigPackage& package = *parsed;
  if (package.package_version != 1 && package.package_version != 2) {
    return unexpected(PackageError::Version);
  }
  // Only newer schemas are refused; an older version number is accepted and kept in the package as
  // read.
  if (package.schema_version > store::kSchemaVersion) return unexpected(PackageError::Schema);
  // Version 1 may hold only empty process rule and rule set lists; a version 1 package with one
  // rule is refused.
  if (package.package_version == 1 &&
      (!package.payload.process_rules.empty() || !package.payload.rule_sets.empty())) {
    return unexpected(PackageError::Version);
  }
  return std::move(package);
}

std::string write_config_package(const ConfigPackage& package) {
  json::JsonWriter writer(json::Layout::Pretty);
  writer.begin_object();
  writer.key("package_version");
  // Written as given: a package with process rules or rule sets needs version 2, or
  // read_config_package refuses it.
  writer.unsigned_integer(package.package_version);
  writer.key("created_at");
  writer.unsigned_integer(package.created_at);
  writer.key("schema_version");
  writer.unsigned_integer(package.schema_version);
  writer.key("payload");
  writer.begin_object();
  const ConfigPayload& payload = package.payload;
  store::serialize_profiles(writer, payload.profiles);
  store::serialize_overrides(writer, payload.overrides);
  writer.key("active_profile");
  if (payload.active_profile) {
    writer.string(*payload.active_profile);
  } else {
    writer.null();
  }
  store::serialize_process_rules(writer, payload.process_rules);
  store::serialize_rule_sets(writer, payload.rule_sets);
  writer.end_object();
  writer.end_object();
  return writer.take();
}

}  // namespace korvalen::render
