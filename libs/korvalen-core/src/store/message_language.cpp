#include "korvalen/store/message_language.h"

#include <atomic>
#include <string>

#include "korvalen/text/utf8.h"

namespace korvalen::store {

namespace {

// Publishes nothing but itself, so relaxed ordering is enough: a message made while the
// language changes may come out in the old one.
std::atomic<bool> g_english_messages{false};

}  // namespace

void set_message_language(std::string_view ui_lang) {
  std::string lang(text::trim_white_space(ui_lang));
  for (char& c : lang) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool english = lang == "en" || lang.starts_with("en-") || lang.starts_with("en_");
  g_english_messages.store(english, std::memory_order_relaxed);
}

bool english_messages() { return g_english_messages.load(std::memory_order_relaxed); }

std::string_view choose_message(std::string_view english, std::string_view chinese) {
  return english_messages() ? english : chinese;
}

}  // namespace korvalen::store
