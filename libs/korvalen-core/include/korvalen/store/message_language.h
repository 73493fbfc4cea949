#pragma once

#include <string_view>

namespace korvalen::store {

// The process-wide message language: every message that exists in English and Chinese is made
// in the language current when it is made. Chinese until set_message_language first runs.

// English exactly when `ui_lang`, trimmed and with ASCII letters lower-cased, is "en" or begins
// with "en-" or "en_"; Chinese otherwise.
void set_message_language(std::string_view ui_lang);

bool english_messages();

// The text of a bilingual message in the current language.
std::string_view choose_message(std::string_view english, std::string_view chinese);

}  // namespace korvalen::store
