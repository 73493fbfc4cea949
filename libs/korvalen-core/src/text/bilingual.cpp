/*
 * Picks the English or the Chinese wording of a message and fills its "{}" placeholders. The
 * language is asked for on each call, so a change of the setting shows in the next message built.
 */
#include "korvalen/text/bilingual.h"

#include "korvalen/store/message_language.h"

namespace korvalen::text {

std::string pick(const Bilingual& message) {
  return std::string(store::english_messages() ? message.english : message.chinese);
}

std::string format(const Bilingual& message, std::initializer_list<std::string_view> args) {
  return format_text(store::english_messages() ? message.english : message.chinese, args);
}

// Arguments are used in order. With one argument "2", "{} of {}" gives "2 of {}": placeholders
// without an argument stay, and surplus arguments are dropped.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string text;
  text.reserve(pattern.size());
  auto next = args.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::size_t placeholder = pattern.find("{}", i);
    if (placeholder == std::string_view::npos || next == args.end()) {
      text.append(pattern.substr(i));
      break;
    }
    text.append(pattern.substr(i, placeholder - i));
    // An argument is copied as it is: a "{}" inside it is text, not another placeholder.
    text.append(*next++);
    i = placeholder + 2;
  }
  return text;
}

}  // namespace korvalen::text
