#pragma once

// A parsed JSON document that keeps what typed readers need and generic trees lose: members in
// document order with repeated keys kept, the line and column of every value, and whether a
// number was written as an unsigned integer, a negative integer or with a fraction/exponent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::json {

// A place in the input: 1-based line, 1-based column counted in bytes. Line 0 means unknown.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

enum class ValueKind { Null, Bool, Number, String, Array, Object };

// How a number was written: integers without fraction or exponent are kept exactly when they fit
// 64 bits; everything else (and out-of-range integers) is a floating-point number.
enum class NumberKind { Unsigned, Negative, Float };

struct Member;

class Value {
 public:
  ValueKind kind = ValueKind::Null;
  bool boolean = false;
  NumberKind number_kind = NumberKind::Unsigned;
  std::uint64_t unsigned_number = 0;  // NumberKind::Unsigned
  std::int64_t negative_number = 0;   // NumberKind::Negative
  double float_number = 0;            // NumberKind::Float
  std::string string;                 // decoded text of a String
  std::vector<Value> items;           // elements of an Array
  std::vector<Member> members;        // members of an Object, in document order, repeats kept
  Position begin;                     // the value's first byte
  Position end;                       // the value's last byte (the closing bracket of a container)

  bool is_null() const { return kind == ValueKind::Null; }
  bool is_object() const { return kind == ValueKind::Object; }
  bool is_array() const { return kind == ValueKind::Array; }
  bool is_string() const { return kind == ValueKind::String; }

  // The first member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
  }
};

struct Member {
  std::string key;
  Position key_end;  // the closing quote of the key
  Value value;
};

}  // namespace korvalen::json
