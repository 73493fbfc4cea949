/*
 * Unwraps results and parses step output for the rules tests. The checks use EXPECT because ASSERT
 * cannot be used in a function that returns a value; after a failure the helpers hand back an
 * empty value and the test runs on.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/store/message_language.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::rules::testing {

// The document a step wrote, read back as plain data.
inline nlohmann::json read_yaml_doc(std::string_view text) {
  auto document = yaml::read_yaml_sorted(text);
  EXPECT_TRUE(document) << document.error().to_string() << "\nin:\n" << text;
  return document ? std::move(*document) : nlohmann::json();
}

// Bad JSON neither throws nor fails here; it gives a discarded value, which the caller's
// comparison has to catch.
inline nlohmann::json read_json_doc(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

template <typename T, typename E>
E error_of(const Result<T, E>& result) {
  EXPECT_FALSE(result) << "no error";
  return result ? E{} : result.error();
}

template <typename T, typename E>
T value_of(Result<T, E> result) {
  // A string error prints as it is; other error types need a to_string().
  if constexpr (std::is_same_v<E, std::string>) {
    EXPECT_TRUE(result) << result.error();
  } else {
    EXPECT_TRUE(result) << result.error().to_string();
  }
  return result ? std::move(*result) : T{};
}

// An English text and its Chinese counterpart.
struct Texts {
  std::string_view english;
  std::string_view chinese;
};

// Runs `check(expected)` once per message language.
template <typename Check>
void in_both_languages(const Texts& texts, Check&& check) {
  store::set_message_language("en");
  check(std::string(texts.english));
  store::set_message_language("zh");
  check(std::string(texts.chinese));
  // Tests that run later expect English texts.
  store::set_message_language("en");
}

}  // namespace korvalen::rules::testing
