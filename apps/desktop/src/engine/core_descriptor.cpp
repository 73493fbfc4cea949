/*
 * Turns a core descriptor into a JSON object and back, and keeps it in one file of the runtime
 * directory. Writing goes from formatting to an atomic replace; reading goes from the file's bytes
 * through a parse that yields a whole descriptor or none. The key names and the null or missing
 * forms must stay in step between format_core_descriptor and parse_core_descriptor.
 */
#include "engine/core_descriptor.h"

#include <limits>
#include <utility>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_value.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

// Strings are written as valid UTF-8 whatever the path or text held, so that the strict reader
// can always read the file back.
void optional_string(json::JsonWriter& writer, std::string_view key,
                     const std::optional<std::string>& value) {
  writer.key(key);
  if (value) {
    writer.string(*value);  // written in its lossy UTF-8 form when it is not valid UTF-8
  } else {
    writer.null();
  }
}

// Rejects instead of truncating: with a max of 65535, 65535 passes while 65536 and -1 give none,
// so the narrowing casts in parse_core_descriptor lose nothing. A missing key gives none too.
std::optional<std::uint64_t> unsigned_at_most(const json::Value* value, std::uint64_t max) {
  if (value == nullptr || value->kind != json::ValueKind::Number ||
      value->number_kind != json::NumberKind::Unsigned || value->unsigned_number > max) {
    return std::nullopt;
  }
  return value->unsigned_number;
}

// A key that may be missing or null. The outer none means a value of the wrong type.
std::optional<std::optional<std::string>> optional_text(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>(value->string);
}

}  // namespace

std::string format_core_descriptor(const CoreDescriptor& descriptor) {
  return format_core_descriptor(descriptor, descriptor.config);
}

// The `config` argument alone decides: none writes null even when the descriptor holds a text.
std::string format_core_descriptor(const CoreDescriptor& descriptor,
                                   const std::optional<std::string>& config) {
  std::optional<std::string> binary_path;
  if (descriptor.binary_path) binary_path = descriptor.binary_path->native();

  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  // The order of these calls is the key order in the file, so a new field must go in at its
  // alphabetical place.
  optional_string(writer, "binary_path", binary_path);
  optional_string(writer, "config", config);
  writer.key("pid");
  writer.unsigned_integer(descriptor.pid);
  writer.key("port");
  writer.unsigned_integer(descriptor.port);
  writer.key("secret");
  writer.string(text::to_utf8_lossy(descriptor.secret));
  if (descriptor.start_time) {
    writer.key("start_time");
    writer.unsigned_integer(*descriptor.start_time);
  }
  writer.end_object();
  return writer.take();
}

std::optional<CoreDescriptor> parse_core_descriptor(std::string_view text) {
  // The reader refuses a repeated key: a file that names two pids names no core.
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;

  const auto port =
      unsigned_at_most(value->find("port"), std::numeric_limits<std::uint16_t>::max());
  const auto pid = unsigned_at_most(value->find("pid"), std::numeric_limits<std::uint32_t>::max());
  const json::Value* secret = value->find("secret");
  const auto binary_path = optional_text(value->find("binary_path"));
  const auto config = optional_text(value->find("config"));
  const json::Value* start_time_value = value->find("start_time");
  // unsigned_at_most gives none both for an absent start time and for a bad one, so this flag
  // tells them apart: missing or null leaves the field unset, while -1 or a string rejects the
  // descriptor.
  const bool has_start_time = start_time_value != nullptr && !start_time_value->is_null();
  const auto start_time =
      unsigned_at_most(start_time_value, std::numeric_limits<std::uint64_t>::max());
  // One bad field rejects the whole text, so no caller gets a half-filled descriptor. Only types
  // and ranges are checked; whether the pid may still be that core is a question for
  // descriptor_may_name_our_core.
  if (!port || !pid || secret == nullptr || !secret->is_string() || !binary_path || !config ||
      (has_start_time && !start_time)) {
    return std::nullopt;
  }

  CoreDescriptor descriptor;
  descriptor.port = static_cast<std::uint16_t>(*port);
  descriptor.secret = secret->string;
  descriptor.pid = static_cast<std::uint32_t>(*pid);
  // The outer optional was checked above; the inner one is empty for a missing or null key, and
  // the path then stays unset.
  if (*binary_path) descriptor.binary_path = fs::path(**binary_path);
  descriptor.config = *config;
  if (has_start_time) descriptor.start_time = *start_time;
  return descriptor;
}

std::optional<CoreDescriptor> read_core_descriptor(const fs::path& runtime_dir) {
  auto content = platform::read_file(runtime_dir / kCoreDescriptorFileName);
  if (!content) return std::nullopt;
  return parse_core_descriptor(*content);
}

Result<void, std::string> write_core_descriptor_file(const fs::path& runtime_dir,
                                                     const CoreDescriptor& descriptor) {
  return write_core_descriptor_bytes(runtime_dir, format_core_descriptor(descriptor));
}

Result<void, std::string> write_core_descriptor_bytes(const fs::path& runtime_dir,
                                                      std::string_view bytes) {
  auto written = platform::write_file_atomic(runtime_dir / kCoreDescriptorFileName, bytes);
  if (!written) return korvalen::unexpected(written.error().to_string());
  return {};
}

void remove_core_descriptor_file(const fs::path& runtime_dir) {
  (void)platform::remove_file(runtime_dir / kCoreDescriptorFileName);
}

}  // namespace korvalen::desktop
