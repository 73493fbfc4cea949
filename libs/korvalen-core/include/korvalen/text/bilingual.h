#pragma once

// A message that exists in English and in Chinese. The text is picked by the process-wide
// message language at the moment the message is made (store/message_language.h).

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvalen::text {

struct Bilingual {
  std::string_view english;
  std::string_view chinese;
};

// The text in the current message language.
std::string pick(const Bilingual& message);

// The text in the current message language with each "{}" replaced by the next argument.
std::string format(const Bilingual& message, std::initializer_list<std::string_view> args);

// `pattern` with each "{}" replaced by the next argument; extra "{}" stay as they are.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace korvalen::text
