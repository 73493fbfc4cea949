/*
 * Pins down what redact_secrets hides in free text, what it must leave readable, and how long its
 * result may be. A table of input and expected output drives one parameterized test; separate
 * tests cover the length limit, the truncation helper and broken UTF-8. Limits count characters,
 * so the multi-byte cases tell a character count from a byte count.
 */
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

// Each row compares the whole output, so it also fixes the text around a secret. An address is
// rewritten in normal form even when nothing is hidden: the host becomes lower case and port 80 is
// dropped for http, while 8443 stays. Punctuation after an address, such as a closing bracket or
// full stop, is kept. A path segment is hidden whole, extension included, and a segment after
// "token" is hidden even when short. A quoted value is one secret up to its closing quote, spaces
// included, whereas a bare one ends at the ampersand.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(
        // A subscription's token is hidden wherever it sits: a query value, a path segment
        // that looks like one, user info, the fragment.
        RedactionCase{"fetch https://sub.example.com/api?token=abc failed",
                      "fetch https://sub.example.com/api?token=[redacted] failed"},
        RedactionCase{"https://sub.example.com/api/v1/client/subscribe?token=0123abcd&flag=clash",
                      "https://sub.example.com/api/v1/client/subscribe?token=[redacted]&flag="
                      "[redacted]"},
        RedactionCase{"https://panel.example/link/Xy9kQ2mN7pLr4TzA?clash=1",
                      "https://panel.example/link/[redacted]?clash=[redacted]"},
        RedactionCase{"https://panel.example/s/3f2504e0-4f89-11d3-9a0c-0305e82c3301.yaml",
                      "https://panel.example/s/[redacted]"},
        RedactionCase{"https://panel.example/sub/abcdefghijklmnopqrstuvwxyzABCDEF",
                      "https://panel.example/sub/[redacted]"},
        RedactionCase{"https://panel.example/token/short",
                      "https://panel.example/token/[redacted]"},
        RedactionCase{"https://panel.example/p#frag", "https://panel.example/p#[redacted]"},
        RedactionCase{"https://user:pw@example.com/x", "https://[redacted]@example.com/x"},
        // Public download addresses stay readable: host, port and path.
        RedactionCase{"https://Sub.Example.com:8443/x", "https://sub.example.com:8443/x"},
        RedactionCase{"http://example.com:80/path", "http://example.com/path"},
        RedactionCase{"GET https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/sing/geo/"
                      "geosite/cn.srs: HTTP 404",
                      "GET https://raw.githubusercontent.com/MetaCubeX/meta-rules-dat/sing/geo/"
                      "geosite/cn.srs: HTTP 404"},
        RedactionCase{"https://ghfast.top/https://github.com/MetaCubeX/meta-rules-dat/releases/"
                      "download/latest/geoip.metadb",
                      "https://ghfast.top/https://github.com/MetaCubeX/meta-rules-dat/releases/"
                      "download/latest/geoip.metadb"},
        RedactionCase{
            "(https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@sing/geo/geoip/cn.srs)",
            "(https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@sing/geo/geoip/cn.srs)"},
        RedactionCase{"https://github.com/MetaCubeX/mihomo/releases/download/v1.19.30/"
                      "mihomo-linux-amd64-v1.19.30.gz.",
                      "https://github.com/MetaCubeX/mihomo/releases/download/v1.19.30/"
                      "mihomo-linux-amd64-v1.19.30.gz."},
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
  // 8001 characters make 24003 bytes; the limit drops exactly one character and leaves 24000
  // bytes, so no character is cut in the middle.
  for (int i = 0; i < 8001; ++i) wide += "\xE4\xBD\xA0";  // one CJK character, three bytes
  EXPECT_EQ(redact_secrets(wide).size(), 8000u * 3);
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("abc", 2), "ab");
  // The four characters take twelve bytes in UTF-8, and the two that are kept take six.
  EXPECT_EQ(truncate_chars("内核启动", 2), "内核");
  // A limit beyond the length leaves the text as it is, without padding.
  EXPECT_EQ(truncate_chars("ab", 40), "ab");
}

TEST(Redaction, InvalidUtf8IsReadLossilyInsteadOfFailing) {
  // The two bad bytes count as part of the token's value and vanish with it; the value ends at the
  // space, so the word after it survives. That space also ends the hex escape in the literal,
  // which would otherwise swallow any hex digit that followed.
  EXPECT_EQ(redact_secrets("token=\xFF\xFE secret"), "token=[redacted] secret");
}

}  // namespace
}  // namespace korvalen::desktop
