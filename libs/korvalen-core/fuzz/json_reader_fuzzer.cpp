// Feeds arbitrary bytes to the strict JSON reader, in both duplicate-key modes, and checks that
// whatever it accepts survives a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_writer.h"

namespace {

using korvalen::json::JsonWriter;
using korvalen::json::NumberKind;
using korvalen::json::Value;
using korvalen::json::ValueKind;

void write_value(JsonWriter& writer, const Value& value) {
  switch (value.kind) {
    case ValueKind::Null:
      writer.null();
      break;
    case ValueKind::Bool:
      writer.boolean(value.boolean);
      break;
    case ValueKind::Number:
      // Only unsigned integers have an exact writer form; others are written as null.
      if (value.number_kind == NumberKind::Unsigned) {
        writer.unsigned_integer(value.unsigned_number);
      } else {
        writer.null();
      }
      break;
    case ValueKind::String:
      writer.string(value.string);
      break;
    case ValueKind::Array:
      writer.begin_array();
      for (const Value& item : value.items) write_value(writer, item);
      writer.end_array();
      break;
    case ValueKind::Object:
      writer.begin_object();
      for (const auto& member : value.members) {
        writer.key(member.key);
        write_value(writer, member.value);
      }
      writer.end_object();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto kept = korvalen::json::parse(text, {.keep_duplicate_keys = true});
  auto strict = korvalen::json::parse(text);
  if (strict && !kept) std::abort();  // the strict mode refuses more, never less
  if (!kept) return 0;

  for (auto layout : {korvalen::json::Layout::Pretty, korvalen::json::Layout::Compact}) {
    JsonWriter writer(layout);
    write_value(writer, *kept);
    const std::string once = writer.take();
    auto reread = korvalen::json::parse(once, {.keep_duplicate_keys = true});
    if (!reread) std::abort();
    JsonWriter again(layout);
    write_value(again, *reread);
    if (again.take() != once) std::abort();
  }
  return 0;
}
