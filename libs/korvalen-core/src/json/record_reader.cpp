/*
 * Turns parsed `Value` nodes into typed results or, where a node does not fit, into a worded
 * JsonError with a position. The readers check the kind before the range and write `out` only on
 * success. Structs go through the detail functions: for an object, match_field marks fields in
 * `seen` as members are matched and check_required then looks for gaps, while a struct written as
 * an array is checked by its length in check_struct_array.
 */
#include "korvalen/json/record_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "korvalen/json/json_writer.h"

namespace korvalen::json {

namespace {

std::string format_float(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  char digits[64];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  std::string text(digits, result.ptr);
  // to_chars gives the shortest text that reads back to the same double, so 3.0 comes out as "3";
  // the suffix keeps it from looking like an integer in the message. Forms such as "1e+20" already
  // show what they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string join_variants(std::span<const std::string_view> texts) {
  auto quoted = [](std::string_view text) { return "`" + std::string(text) + "`"; };
  if (texts.empty()) return "no variants";
  if (texts.size() == 1) return quoted(texts[0]);
  if (texts.size() == 2) return quoted(texts[0]) + " or " + quoted(texts[1]);
  std::string joined = "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += quoted(texts[i]);
  }
  return joined;
}

// A float is a wrong type even when it is whole, whereas a negative or too large integer is a
// wrong value. For u16, 1.0 gives "invalid type: floating point `1.0`, expected u16" and 70000,
// above 65535, gives "invalid value: integer `70000`, expected u16".
template <typename Int>
Result<void, JsonError> read_unsigned(const Value& value, std::string_view expected, Int& out) {
  if (value.kind != ValueKind::Number || value.number_kind == NumberKind::Float) {
    return unexpected(invalid_type(value, expected));
  }
  // The sign is tested first because a negative number is held in negative_number, so
  // unsigned_number says nothing about it.
  if (value.number_kind == NumberKind::Negative ||
      value.unsigned_number > std::numeric_limits<Int>::max()) {
    return unexpected(invalid_value(value, expected));
  }
  out = static_cast<Int>(value.unsigned_number);
  return {};
}

}  // namespace

std::string describe_found(const Value& value) {
  switch (value.kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case ValueKind::Number:
      switch (value.number_kind) {
        case NumberKind::Unsigned:
          return "integer `" + std::to_string(value.unsigned_number) + "`";
        case NumberKind::Negative:
          return "integer `" + std::to_string(value.negative_number) + "`";
        case NumberKind::Float:
          return "floating point `" + format_float(value.float_number) + "`";
      }
      break;
    case ValueKind::String: {
      std::string text = "string ";
      // Quotes and escapes the text, so a line break inside it shows as \n and the message stays
      // on one line.
      append_json_string(text, value.string);
      return text;
    }
    case ValueKind::Array:
      return "sequence";
    case ValueKind::Object:
      return "map";
  }
  return "value";
}

JsonError invalid_type(const Value& found, std::string_view expected) {
  return {"invalid type: " + describe_found(found) + ", expected " + std::string(expected),
          found.end};
}

JsonError invalid_value(const Value& found, std::string_view expected) {
  return {"invalid value: " + describe_found(found) + ", expected " + std::string(expected),
          found.end};
}

JsonError missing_field(std::string_view field, Position position) {
  return {"missing field `" + std::string(field) + "`", position};
}

JsonError duplicate_field(std::string_view field, Position position) {
  return {"duplicate field `" + std::string(field) + "`", position};
}

// Quotes found.string directly, so `found` must be of kind String; read_variant builds such a node
// for an object key.
JsonError unknown_variant(const Value& found, std::span<const std::string_view> variants) {
  return {"unknown variant `" + found.string + "`, expected " + join_variants(variants), found.end};
}

Result<void, JsonError> read_into(Value& value, std::string& out) {
  if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
  // Takes the text out of the tree, so the node no longer holds it and must not be read or
  // described again afterwards.
  out = std::move(value.string);
  return {};
}

Result<void, JsonError> read_into(const Value& value, bool& out) {
  if (value.kind != ValueKind::Bool) return unexpected(invalid_type(value, "a boolean"));
  out = value.boolean;
  return {};
}

Result<void, JsonError> read_into(const Value& value, std::uint16_t& out) {
  return read_unsigned(value, "u16", out);
}

Result<void, JsonError> read_into(const Value& value, std::uint32_t& out) {
  return read_unsigned(value, "u32", out);
}

Result<void, JsonError> read_into(const Value& value, std::uint64_t& out) {
  return read_unsigned(value, "u64", out);
}

// Returns the index of the matching text in `texts`, so the order of that list must agree with how
// the caller maps indexes to enum values.
Result<std::size_t, JsonError> read_variant(const Value& value, std::string_view enum_name,
                                            std::span<const std::string_view> texts) {
  auto lookup = [&](const Value& name) -> Result<std::size_t, JsonError> {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == name.string) return i;
    }
    return unexpected(unknown_variant(name, texts));
  };
  if (value.is_string()) return lookup(value);
  // The one-member form {"text": null}, which no writer produces but readers accept.
  if (value.is_object() && value.members.size() == 1) {
    const Member& member = value.members.front();
    // Wraps the key in a String node so that lookup serves both forms, with key_end copied so an
    // unknown variant is reported at the key and not at the end of the object.
    Value key;
    key.kind = ValueKind::String;
    key.string = member.key;
    key.end = member.key_end;
    const std::size_t index = KV_TRY(lookup(key));
    // Checked after the name, so {"bad": 1} is reported as an unknown variant and not as a wrong
    // payload type.
    if (!member.value.is_null()) return unexpected(invalid_type(member.value, "unit"));
    return index;
  }
  return unexpected(invalid_type(value, "enum " + std::string(enum_name)));
}

namespace detail {

// `seen` needs one entry per field of the shape and must be kept across all members of one object,
// since it is what reveals a duplicate.
Result<std::size_t, JsonError> match_field(const Member& member, const StructShape& shape,
                                           std::vector<bool>& seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name != member.key) continue;
    if (seen[i]) return unexpected(duplicate_field(member.key, member.key_end));
    seen[i] = true;
    return i;
  }
  // One past the last index means the key belongs to no field; the caller must test for it before
  // indexing. Such keys are not marked, so repeating one raises no error here.
  return shape.fields.size();
}

// Meaningful only once the members have all gone through match_field. The first gap in shape order
// is reported, at the end of the object.
Result<void, JsonError> check_required(const Value& value, const StructShape& shape,
                                       const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].required) {
      return unexpected(missing_field(shape.fields[i].name, value.end));
    }
  }
  return {};
}

Result<void, JsonError> check_struct_array(const Value& value, const StructShape& shape,
                                           Source source) {
  const std::size_t length = value.items.size();
  const std::size_t fields = shape.fields.size();
  // Array items fill fields by position, so only fields past the end can be missing. With three
  // fields of which the last is optional, two items pass, but one item fails at index 1.
  for (std::size_t i = length; i < fields; ++i) {
    if (!shape.fields[i].required) continue;
    return unexpected(JsonError{"invalid length " + std::to_string(length) + ", expected struct " +
                                    std::string(shape.name) + " with " + std::to_string(fields) +
                                    " elements",
                                value.end});
  }
  if (length <= fields) return {};
  // Surplus items are worded by source: with three fields and four items, text input fails at the
  // start of items[3], other input at the end of the array with its length.
  if (source == Source::Text) {
    return unexpected(JsonError{"trailing characters", value.items[fields].begin});
  }
  return unexpected(
      JsonError{"invalid length " + std::to_string(length) + ", expected fewer elements in array",
                value.end});
}

}  // namespace detail

}  // namespace korvalen::json
