#include "notifications/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalen::desktop {
namespace {

struct RedactionCase {
  std::string input;
  std::string redacted;
};

class Redaction : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(Redaction, KeepsOnlyWhatCarriesNoSecret) {
  EXPECT_EQ(redact_secrets(GetParam().input), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(
        RedactionCase{"fetch https://sub.example.com/api?token=abc failed",
                      "fetch https://sub.example.com/[redacted] failed"},
        RedactionCase{"https://Sub.Example.com:8443/x", "https://sub.example.com:8443/[redacted]"},
        RedactionCase{"http://example.com:80/path", "http://example.com/[redacted]"},
        RedactionCase{"https://user:pw@example.com/x", "[redacted URL]"},
        RedactionCase{"see ss://YWVzOnBhc3M@1.2.3.4:8388#node", "see [redacted URL]"},
        RedactionCase{"Authorization: Bearer abc.def", "Authorization: [redacted] [redacted]"},
        RedactionCase{"header bearer xyz, next", "header Bearer [redacted], next"},
        RedactionCase{"password=hunter2&user=me", "password=[redacted]&user=me"},
        RedactionCase{R"({"secret": "a b c", "x": 1})", R"({"secret": [redacted], "x": 1})"},
        RedactionCase{"API_KEY: 'k y'", "API_KEY: [redacted]"},
        RedactionCase{"plain text stays", "plain text stays"}));

TEST(Redaction, KeepsAtMost8000Characters) {
  const std::string long_text(9000, 'x');
  EXPECT_EQ(redact_secrets(long_text).size(), 8000u);
  std::string wide;
  for (int i = 0; i < 8001; ++i) wide += "\xE4\xBD\xA0";  // one CJK character, three bytes
  EXPECT_EQ(redact_secrets(wide).size(), 8000u * 3);
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("abc", 2), "ab");
  EXPECT_EQ(truncate_chars("内核启动", 2), "内核");
  EXPECT_EQ(truncate_chars("ab", 40), "ab");
}

TEST(Redaction, InvalidUtf8IsReadLossilyInsteadOfFailing) {
  EXPECT_EQ(redact_secrets("token=\xFF\xFE secret"), "token=[redacted] secret");
}

}  // namespace
}  // namespace korvalen::desktop
