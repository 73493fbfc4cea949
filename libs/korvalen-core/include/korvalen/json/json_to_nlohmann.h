#pragma once

// The strict reader's tree as the generic nlohmann tree, for code that edits a document as plain
// data. Objects come out with their keys in ascending byte order; positions are dropped.

#include <nlohmann/json.hpp>

#include "korvalen/json/json_value.h"

namespace korvalen::json {

// Unsigned, negative and fractional numbers stay apart (number_unsigned, number_integer,
// number_float). Where a key repeats (a reader that kept duplicates), the last value wins.
nlohmann::json to_nlohmann(const Value& value);
// The same, moving the texts out of `value`.
nlohmann::json to_nlohmann(Value&& value);

}  // namespace korvalen::json
