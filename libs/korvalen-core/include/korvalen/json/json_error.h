#pragma once

#include <string>

#include "korvalen/json/json_value.h"

namespace korvalen::json {

// An error of the JSON reader or writer: what went wrong and where reading stopped.
struct JsonError {
  std::string message;
  Position position;  // line 0 when no place in the input applies

  // The message followed by " at line {} column {}" when the position is known.
  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

}  // namespace korvalen::json
