#pragma once

// Typed reading of records from a parsed JSON value, with one family of messages for every
// stored or received record:
//   "missing field `x`", "duplicate field `x`", "invalid type: <found>, expected <what>",
//   "invalid value: <found>, expected <what>", "unknown variant `x`, expected <names>",
//   "invalid length N, expected <what>".
// A record is read from an object (keys in any order, unknown keys skipped, known keys once)
// or from an array of its values in field order; an enumeration from its text or from a
// one-member object {"<text>": null}.
//
// Reading takes the texts out of the parsed value instead of copying them (a store holds
// megabytes of profile content), so a value is read into records once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/json/json_value.h"

namespace korvalen::json {

// Where the value came from. Over-long array forms fail differently: a stored text stops right
// after the last field ("trailing characters"), a command argument reports its length.
enum class Source { Text, Argument };

struct FieldSpec {
  std::string_view name;
  bool required;
};

struct StructShape {
  std::string_view name;  // "Profile": messages say "struct Profile"
  std::span<const FieldSpec> fields;
};

// "integer `5`", "string \"x\"", "null", "map", ...: how a found value is named in messages.
std::string describe_found(const Value& value);

JsonError invalid_type(const Value& found, std::string_view expected);
JsonError invalid_value(const Value& found, std::string_view expected);
JsonError missing_field(std::string_view field, Position position);
JsonError duplicate_field(std::string_view field, Position position);
JsonError unknown_variant(const Value& found, std::span<const std::string_view> variants);

Result<void, JsonError> read_into(Value& value, std::string& out);
Result<void, JsonError> read_into(const Value& value, bool& out);
Result<void, JsonError> read_into(const Value& value, std::uint16_t& out);
Result<void, JsonError> read_into(const Value& value, std::uint32_t& out);
Result<void, JsonError> read_into(const Value& value, std::uint64_t& out);

template <typename T>
Result<void, JsonError> read_into(Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  KV_TRY_VOID(read_into(value, inner));
  out = std::move(inner);
  return {};
}

template <typename T>
Result<void, JsonError> read_into(Value& value, std::vector<T>& out) {
  if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.items.size());
  for (Value& item : value.items) {
    T element{};
    KV_TRY_VOID(read_into(item, element));
    items.push_back(std::move(element));
  }
  out = std::move(items);
  return {};
}

// Reads an enumeration given by its stored texts; `out` becomes the index of the text.
Result<std::size_t, JsonError> read_variant(const Value& value, std::string_view enum_name,
                                            std::span<const std::string_view> texts);

template <typename Enum, std::size_t N>
Result<void, JsonError> read_enum(const Value& value, std::string_view enum_name,
                                  const std::string_view (&texts)[N], Enum& out) {
  const std::size_t index = KV_TRY(read_variant(value, enum_name, texts));
  out = static_cast<Enum>(index);
  return {};
}

namespace detail {
Result<void, JsonError> check_struct_array(const Value& value, const StructShape& shape,
                                           Source source);
Result<std::size_t, JsonError> match_field(const Member& member, const StructShape& shape,
                                           std::vector<bool>& seen);
Result<void, JsonError> check_required(const Value& value, const StructShape& shape,
                                       const std::vector<bool>& seen);
}  // namespace detail

// Reads a record: `visit(field_index, value)` is called for every field present, in document
// order, and must read the value into the record. Fields that do not come keep whatever the
// caller set up as their defaults; a required one that does not come fails.
template <typename Visit>
Result<void, JsonError> read_struct(Value& value, const StructShape& shape, Source source,
                                    Visit&& visit) {
  if (value.is_object()) {
    std::vector<bool> seen(shape.fields.size(), false);
    for (Member& member : value.members) {
      const std::size_t field = KV_TRY(detail::match_field(member, shape, seen));
      if (field == shape.fields.size()) continue;  // not one of ours: skipped
      KV_TRY_VOID(visit(field, member.value));
    }
    return detail::check_required(value, shape, seen);
  }
  if (value.is_array()) {
    const std::size_t present = std::min(value.items.size(), shape.fields.size());
    for (std::size_t field = 0; field < present; ++field) {
      KV_TRY_VOID(visit(field, value.items[field]));
    }
    return detail::check_struct_array(value, shape, source);
  }
  return unexpected(invalid_type(value, "struct " + std::string(shape.name)));
}

// Reads a record whose fields, in field order, are `fields`: each is read with the read_into
// overload for its type (found by argument-dependent lookup for the records' own types).
template <typename... Fields>
Result<void, JsonError> read_record(Value& value, const StructShape& shape, Source source,
                                    Fields&... fields) {
  return read_struct(value, shape, source,
                     [&](std::size_t field, Value& v) -> Result<void, JsonError> {
                       Result<void, JsonError> result;
                       std::size_t index = 0;
                       ((index++ == field ? (void)(result = read_into(v, fields)) : (void)0), ...);
                       return result;
                     });
}

// Reads a list of records with `read_one(element)`.
template <typename T, typename ReadOne>
Result<std::vector<T>, JsonError> read_list(Value& value, ReadOne&& read_one) {
  if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.items.size());
  for (Value& item : value.items) items.push_back(KV_TRY(read_one(item)));
  return items;
}

}  // namespace korvalen::json
