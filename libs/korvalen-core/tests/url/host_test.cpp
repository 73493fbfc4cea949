#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "korvalen/url/url.h"

namespace korvalen::url {
namespace {

TEST(HostIpv4, ParsesEveryNumberForm) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> address;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 0x7F000001},
      {"0x7f.1", 0x7F000001},
      {"127.1", 0x7F000001},
      {"2130706433", 0x7F000001},
      {"017700000001", 0x7F000001},
      {"0x7F.0.0.0x1", 0x7F000001},
      {"1.2.3.4.", 0x01020304},
      {"0x", 0},
      {"0", 0},
      {"00", 0},
      {"255.255.65535", 0xFFFFFFFF},
      {"0xffffffff", 0xFFFFFFFF},
      {"1.2.3.4.5", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"4294967296", std::nullopt},
      {"0x1ffffffff", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"08", std::nullopt},
      {"0xg", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3.4..", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.address) << c.text;
  EXPECT_EQ(format_ipv4(0x7F000001), "127.0.0.1");
  EXPECT_EQ(format_ipv4(0), "0.0.0.0");
  EXPECT_EQ(format_ipv4(0xFFFFFFFF), "255.255.255.255");
}

TEST(HostIpv6, ParsesAndWritesRfc5952) {
  struct Case {
    std::string text;
    std::string formatted;
  };
  const std::vector<Case> cases = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"::1.2.3.4", "::102:304"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::", "::"},
      {"1::", "1::"},
      {"::1", "::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // one zero piece stays
      {"0001:0abc:000f::", "1:abc:f::"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    const auto address = parse_ipv6(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(format_ipv6(*address), c.formatted) << c.text;
  }
  const std::array<std::uint16_t, 8> expected = {0x2001, 0xdb8, 0, 0, 1, 0, 0, 1};
  EXPECT_EQ(parse_ipv6("2001:db8::1:0:0:1"), expected);

  for (const std::string bad : {"",
                                ":",
                                ":::",
                                "1:2",
                                "1::2::3",
                                ":1::",
                                "1:",
                                "12345::",
                                "g::",
                                "1:2:3:4:5:6:7:8:9",
                                "1:2:3:4:5:6:7:8::",
                                "::1.2.3",
                                "::1.2.3.4.5",
                                "::01.2.3.4",
                                "::1.2.3.256",
                                "::1.2..3",
                                "1:2:3:4:5:6:7:1.2.3.4",
                                "::1.2.3.4:1",
                                "[::1]",
                                "::1%eth0",
                                " ::1"}) {
    EXPECT_EQ(parse_ipv6(bad), std::nullopt) << bad;
  }
}

TEST(IdnaDomainToAscii, MapsAndChecks) {
  struct Case {
    std::string domain;
    std::optional<std::string> ascii;
  };
  const std::vector<Case> cases = {
      {"\xE4\xBE\x8B\xE3\x81\x88.jp", "xn--r8jz45g.jp"},
      {"EXAMPLE.com", "example.com"},
      {"B\xC3\x9C\x43HER.de", "xn--bcher-kva.de"},
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},
      {"\xE2\x91\xA0.com", "1.com"},  // circled digit one maps to a digit
      {"a..b", "a..b"},
      {"example.com.", "example.com."},
      {"ab--cd", "ab--cd"},
      {"-lead.trail-", "-lead.trail-"},
      {"a_b", "a_b"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {"a b", std::nullopt},
      {"a%b", std::nullopt},
      {"a/b", std::nullopt},
      {"a:b", std::nullopt},
      {"a|b", std::nullopt},
      {"\xEF\xBF\xBD", std::nullopt},
      {"\xFF", std::nullopt},
      {"\xC2\xAD", std::nullopt},
      {"", std::nullopt},
      {"\xCC\x81x.com", std::nullopt},  // a combining mark cannot start a label
      {"a\xE2\x80\x8D"
       "b",
       std::nullopt},  // zero width joiner without a virama
      {"\xD7\x90"
       "a.com",
       std::nullopt},  // right-to-left label with a left-to-right letter
  };
  for (const Case& c : cases) {
    const auto ascii = domain_to_ascii(c.domain);
    if (c.ascii) {
      ASSERT_TRUE(ascii) << c.domain << ": " << ascii.error().message;
      EXPECT_EQ(*ascii, *c.ascii) << c.domain;
    } else {
      EXPECT_FALSE(ascii) << c.domain << " gave " << *ascii;
    }
  }
}

TEST(IdnaDomainToAscii, StrictAddsDnsLengthAndStd3) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(domain_to_ascii(name253, true));
  EXPECT_TRUE(domain_to_ascii(name253 + ".", true));  // the root label does not count
  EXPECT_FALSE(domain_to_ascii(name253 + "b", true));
  EXPECT_TRUE(domain_to_ascii(name253 + "b", false));
  EXPECT_TRUE(domain_to_ascii(label63 + ".com", true));
  EXPECT_FALSE(domain_to_ascii(label63 + "a.com", true));
  EXPECT_FALSE(domain_to_ascii("a..b", true));
  EXPECT_FALSE(domain_to_ascii(".a", true));
  EXPECT_FALSE(domain_to_ascii("a_b", true));
  EXPECT_TRUE(domain_to_ascii("-a-", true));  // hyphens stay unchecked even then
  EXPECT_EQ(domain_to_ascii("\xE4\xBE\x8B\xE3\x81\x88.JP", true).value(), "xn--r8jz45g.jp");
}

}  // namespace
}  // namespace korvalen::url
