#pragma once

// The one strict JSON reader for stored and outside JSON: RFC 8259 only (no byte-order mark,
// comments, trailing commas, NaN or leading zeros), UTF-8 checked, nesting capped.

#include <cstddef>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/json/json_value.h"

namespace korvalen::json {

struct ReadOptions {
  // Arrays and objects nested deeper than this fail with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // Typed record readers see repeated keys themselves and report them by field name; every
  // other reader refuses them here with "duplicate field `{}`".
  bool keep_duplicate_keys = false;
};

// Parses one whole JSON text: one value, optionally surrounded by JSON whitespace.
Result<Value, JsonError> parse(std::string_view text, const ReadOptions& options = {});

}  // namespace korvalen::json
