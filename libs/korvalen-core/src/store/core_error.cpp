/*
 * Renders a CoreError as a prefixed message, as its bare cause or in a debug form. The three
 * methods switch on kind_ and read payload_ through std::get, so the payload must hold the type
 * that belongs to the kind, or the read throws. Several kinds share a plain string, which makes
 * kind_ the one thing that tells them apart.
 */
#include "korvalen/store/core_error.h"

#include "korvalen/json/json_writer.h"

namespace korvalen::store {

namespace {

// Gives a JSON string literal with its quotes and escapes, so a line break in a cause does not
// split the debug text.
std::string quoted(const std::string& text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

}  // namespace

std::string CoreError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return "io: " + std::get<platform::IoError>(payload_).to_string();
    case Kind::Json:
      return "json: " + std::get<json::JsonError>(payload_).to_string();
    case Kind::Yaml:
      return "yaml: " + std::get<std::string>(payload_);
    case Kind::Network:
      return "network: " + std::get<std::string>(payload_);
    case Kind::ProfileNotFound:
      return "profile " + std::get<std::string>(payload_) + " not found";
    case Kind::SchemaTooNew: {
      const auto& versions = std::get<SchemaVersions>(payload_);
      // Found 5 and supported 3 read as "store schema 5 is newer than supported 3".
      return "store schema " + std::to_string(versions.found) + " is newer than supported " +
             std::to_string(versions.supported);
    }
  }
  return {};
}

// Gives the cause without its prefix. Kinds not listed give an empty text, network errors
// included, although they carry one.
std::string CoreError::cause_string() const {
  switch (kind_) {
    case Kind::Io:
      return std::get<platform::IoError>(payload_).to_string();
    case Kind::Json:
      return std::get<json::JsonError>(payload_).to_string();
    case Kind::Yaml:
      return std::get<std::string>(payload_);
    default:
      return {};
  }
}

std::string CoreError::debug_string() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + quoted(cause_string()) + ")";
    case Kind::Json:
      return "Json(" + quoted(cause_string()) + ")";
    case Kind::Yaml:
      return "Yaml(" + quoted(cause_string()) + ")";
    case Kind::Network:
      // Reads the payload directly, since cause_string gives nothing for this kind.
      return "Network(" + quoted(std::get<std::string>(payload_)) + ")";
    case Kind::ProfileNotFound:
      return "ProfileNotFound(" + quoted(std::get<std::string>(payload_)) + ")";
    case Kind::SchemaTooNew: {
      const auto& versions = std::get<SchemaVersions>(payload_);
      return "SchemaTooNew { found: " + std::to_string(versions.found) +
             ", supported: " + std::to_string(versions.supported) + " }";
    }
  }
  return {};
}

}  // namespace korvalen::store
