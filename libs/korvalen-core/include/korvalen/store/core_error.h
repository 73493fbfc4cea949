#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "korvalen/json/json_error.h"
#include "korvalen/platform/io_error.h"

namespace korvalen::store {

// The error of the store and import operations. Its texts are English only; callers show it
// inside their own messages ("open store: {}").
class CoreError {
 public:
  enum class Kind { Io, Json, Yaml, Network, ProfileNotFound, SchemaTooNew };

  struct SchemaVersions {
    std::uint32_t found;
    std::uint32_t supported;
    bool operator==(const SchemaVersions&) const = default;
  };

  static CoreError io(platform::IoError error) { return CoreError(Kind::Io, std::move(error)); }
  static CoreError json(json::JsonError error) { return CoreError(Kind::Json, std::move(error)); }
  // `text` is the YAML reader's or writer's description of the problem.
  static CoreError yaml(std::string text) { return CoreError(Kind::Yaml, std::move(text)); }
  static CoreError network(std::string text) { return CoreError(Kind::Network, std::move(text)); }
  static CoreError profile_not_found(std::string id) {
    return CoreError(Kind::ProfileNotFound, std::move(id));
  }
  static CoreError schema_too_new(std::uint32_t found, std::uint32_t supported) {
    return CoreError(Kind::SchemaTooNew, SchemaVersions{found, supported});
  }

  Kind kind() const { return kind_; }
  // The wrapped error of the Io and Json variants, or nullptr.
  const platform::IoError* io_error() const { return std::get_if<platform::IoError>(&payload_); }
  const json::JsonError* json_error() const { return std::get_if<json::JsonError>(&payload_); }
  // found/supported of SchemaTooNew, or nullptr.
  const SchemaVersions* schema_versions() const { return std::get_if<SchemaVersions>(&payload_); }

  // The display form: "io: {}", "json: {}", "yaml: {}", "network: {}", "profile {} not found",
  // "store schema {} is newer than supported {}".
  std::string to_string() const;
  // The structural form with the variant names: Io(...), SchemaTooNew { found: 3, supported: 2 }.
  std::string debug_string() const;
  // The display form of the underlying cause (the wrapped Io, Json or Yaml error), or "".
  std::string cause_string() const;

  bool operator==(const CoreError&) const = default;

 private:
  using Payload = std::variant<platform::IoError, json::JsonError, std::string, SchemaVersions>;
  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace korvalen::store
