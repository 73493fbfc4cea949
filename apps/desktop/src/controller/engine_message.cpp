/*
 * Appends the reason found in an error body to a text, or returns the text unchanged.
 */
#include "controller/engine_message.h"

#include "controller/controller_client.h"

namespace korvalen::desktop {

std::string with_engine_message(std::string text, std::string_view body) {
  const std::string reason = engine_error_reason(body);
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace korvalen::desktop
