/*
 * Follows a rule set from its URL to a list of usable entries: the URL is checked and normalised,
 * the body is fetched within limits on time, size and redirects, the text is read as plain lines
 * or as a YAML payload, and the entries are checked for conversion to sing-box rules. The first
 * tests call these steps directly; the download tests run them together against a loopback server
 * whose handler decides each answer. Expected error texts depend on the message language, so it
 * has to be set before a test compares them.
 */
#include "korvalen/rules/rule_set_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../../../korvalen-platform/tests/support/loopback_server.h"
#include "korvalen/import/subscription_fetch.h"
#include "rules_test_util.h"

namespace korvalen::rules {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using store::RuleSetBehavior;
using testing::error_of;
using testing::in_both_languages;
using testing::value_of;
using Entries = std::vector<std::string>;

constexpr auto kDomain = RuleSetBehavior::Domain;
constexpr auto kIpCidr = RuleSetBehavior::IpCidr;
constexpr auto kClassical = RuleSetBehavior::Classical;

// Sets English before each test, because a test such as EntryErrorsInChinese switches the language
// and does not switch it back.
class RuleSetSource : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
};

TEST_F(RuleSetSource, UrlsAreNormalised) {
  // The surrounding spaces and the line break go, scheme and host become lower case, the default
  // port 443 is dropped, "/a/.." cancels out and the fragment is cut off. The query stays, since
  // it is part of what the server is asked for.
  EXPECT_EQ(value_of(validate_rule_set_url("  HTTPS://Example.COM:443/a/../list.txt?x=1#frag\n")),
            "https://example.com/list.txt?x=1");
  // A port that is not the scheme's default is kept, and an empty path becomes "/".
  EXPECT_EQ(value_of(validate_rule_set_url("http://127.0.0.1:8080")), "http://127.0.0.1:8080/");
  // A user name alone or a password alone is enough for refusal. Other schemes share this text
  // even though the URL can be read.
  for (const char* url : {"https://user@example.com/", "https://:secret@example.com/",
                          "ftp://example.com/list", "file:///etc/hosts", "data:text/plain,a"}) {
    in_both_languages({"Rule sets require an HTTP(S) URL without embedded credentials",
                       "规则集仅支持不含用户凭据的 HTTP(S) URL"},
                      [&](const std::string& expected) {
                        EXPECT_EQ(error_of(validate_rule_set_url(url)), expected) << url;
                      });
  }
  for (const char* url : {"", "not a url", "example.com/list", "https://", "http://a b/"}) {
    in_both_languages({"Invalid rule-set URL", "规则集 URL 无效"},
                      [&](const std::string& expected) {
                        EXPECT_EQ(error_of(validate_rule_set_url(url)), expected) << url;
                      });
  }
}

// A test case that serves both outcomes: the first character of `expected` decides which one is
// checked.
struct EntryCase {
  RuleSetBehavior behavior;
  std::string entry;
  std::string expected;  // the rule as compact JSON, or the English error text
};

// Not derived from RuleSetSource, so the test body has to set the language itself.
class RuleSetEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(RuleSetEntries, ConvertOrRefuse) {
  store::set_message_language("en");
  const EntryCase& c = GetParam();
  // The entry goes through three functions that have to agree: the conversion, the check without a
  // result, and the list.
  const auto converted = convert_rule_set_entry(c.behavior, c.entry);
  const auto checked = check_rule_set_entry(c.behavior, c.entry);
  // A list of rules takes the same rule, or refuses the entry with the same text and keeps the
  // rule before it.
  HeadlessRuleList list;
  // A rule put in beforehand makes it visible if a refused entry changes the list, and shows that
  // a later rule does not disturb an earlier one.
  ASSERT_TRUE(list.add(kDomain, "before.example"));
  const auto added = list.add(c.behavior, c.entry);
  // A rule starts with '{' and no error text does. `expected` must not be empty, because front()
  // needs a character.
  if (c.expected.front() == '{') {
    ASSERT_TRUE(converted) << c.entry << ": " << converted.error();
    EXPECT_EQ(converted->dump(), c.expected);
    EXPECT_TRUE(checked) << c.entry;
    ASSERT_TRUE(added) << c.entry;
    ASSERT_EQ(list.size(), 2u);
    // The list hands out a key with either a text or a port, so the JSON is put together here for
    // comparison with the converted form.
    const HeadlessRuleList::Rule rule = list[1];
    const nlohmann::json value = rule.port ? nlohmann::json(*rule.port) : nlohmann::json(rule.text);
    EXPECT_EQ(nlohmann::json({{std::string(rule.key), {value}}}).dump(), c.expected);
  } else {
    EXPECT_EQ(error_of(converted), c.expected) << c.entry;
    EXPECT_EQ(error_of(checked), c.expected) << c.entry;
    EXPECT_EQ(error_of(added), c.expected) << c.entry;
    // The refused entry has left nothing half added.
    ASSERT_EQ(list.size(), 1u);
  }
  EXPECT_EQ(list[0].text, "before.example");
}

// Shared by unknown rule types and by known types whose value is not accepted.
const std::string kNotEquivalent =
    "Rule type, wildcard, or parameter cannot be converted equivalently across both cores";
const std::string kBadValue = "Rule value is empty or contains unsupported extra parameters";
// 63 characters is the longest label that DNS allows.
const std::string kLabel63(63, 'a');
// Three labels of 63, three dots and one label of 61 make 253 characters, the longest name
// accepted. With a "b" appended the last label has 62 and is still fine, so that case fails on the
// total length alone.
const std::string kName253 =
    kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'b');

INSTANTIATE_TEST_SUITE_P(
    Domain, RuleSetEntries,
    ::testing::Values(EntryCase{kDomain, "+.Example.COM", R"({"domain_suffix":["example.com"]})"},
                      EntryCase{kDomain, ".Example.com",
                                R"({"domain_regex":["^.+\\.example\\.com$"]})"},
                      EntryCase{kDomain, "*.a.b", R"({"domain_regex":["^[^.]+\\.a\\.b$"]})"},
                      EntryCase{kDomain, "*", R"({"domain_regex":["^[^.]+$"]})"},
                      EntryCase{kDomain, "A.*.c_d", R"({"domain_regex":["^a\\.[^.]+\\.c_d$"]})"},
                      EntryCase{kDomain, "Sub.Example.com", R"({"domain":["sub.example.com"]})"},
                      EntryCase{kDomain, "1.2.3.4", R"({"domain":["1.2.3.4"]})"},
                      EntryCase{kDomain, kName253, R"({"domain":[")" + kName253 + R"("]})"},
                      EntryCase{kDomain, kName253 + "b", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "a*.b.com", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "**.b.com", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "example.com.", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "+.*.com", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "-a.com", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "a-.com", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "a..com", "Invalid domain or wildcard"},
                      EntryCase{kDomain, kLabel63 + "a.com", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "*.a-", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "_a-b.C", R"({"domain":["_a-b.c"]})"},
                      EntryCase{kDomain, "#comment", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "", "Invalid domain or wildcard"},
                      EntryCase{kDomain, "b\u00FCcher.de", "Invalid domain or wildcard"}));

// Unlike in domain lists, names keep their letter case. Spaces around type and value are trimmed,
// Unicode ones included, but rule types must be in upper case. Ports are read as numbers, so
// "+0080" gives 80, while a prefix such as "/+128" stays as written. Both IP-CIDR types take
// either address family. 65536 is one above the highest port, and the 20-digit number, too large
// for 64 bits, must give the same error and not wrap around.
INSTANTIATE_TEST_SUITE_P(
    Classical, RuleSetEntries,
    ::testing::Values(
        EntryCase{kClassical, "DOMAIN, Mixed.Case.com ", R"({"domain":["Mixed.Case.com"]})"},
        EntryCase{kClassical, "\u3000DOMAIN\u3000,\u00A0a.com\u2003", R"({"domain":["a.com"]})"},
        EntryCase{kClassical, "DOMAIN-KEYWORD,\u4F8B",
                  R"({"domain_keyword":[")"
                  "\u4F8B"
                  R"("]})"},
        EntryCase{kClassical, "DOMAIN-SUFFIX,a_b.com", R"({"domain_suffix":["a_b.com"]})"},
        EntryCase{kClassical, "DOMAIN-KEYWORD,goo", R"({"domain_keyword":["goo"]})"},
        EntryCase{kClassical, "IP-CIDR,10.1.2.3/8", R"({"ip_cidr":["10.1.2.3/8"]})"},
        EntryCase{kClassical, "IP-CIDR6,10.0.0.0/8", R"({"ip_cidr":["10.0.0.0/8"]})"},
        EntryCase{kClassical, "IP-CIDR,2001:db8::/32", R"({"ip_cidr":["2001:db8::/32"]})"},
        EntryCase{kClassical, "SRC-IP-CIDR,::1/+128", R"({"source_ip_cidr":["::1/+128"]})"},
        EntryCase{kClassical, "DST-PORT,443", R"({"port":[443]})"},
        EntryCase{kClassical, "SRC-PORT,+0080", R"({"source_port":[80]})"},
        EntryCase{kClassical, "PROCESS-NAME,Fire Fox.exe", R"({"process_name":["Fire Fox.exe"]})"},
        EntryCase{kClassical, "NETWORK,udp", R"({"network":["udp"]})"},
        EntryCase{kClassical, "IP-CIDR,10.0.0.0/8,no-resolve", kBadValue},
        EntryCase{kClassical, "DOMAIN,", kBadValue},
        EntryCase{kClassical, "DOMAIN,a\x01.com", kBadValue},
        EntryCase{kClassical, "DOMAIN,a\xC2\x9F.com", kBadValue},
        EntryCase{kClassical, "example.com", "Missing rule type in classical rule set"},
        EntryCase{kClassical, "ip-cidr,10.0.0.0/8", kNotEquivalent},
        EntryCase{kClassical, "GEOIP,CN", kNotEquivalent},
        EntryCase{kClassical, "DOMAIN,example.com.", kNotEquivalent},
        EntryCase{kClassical, "IP-CIDR,10.0.0.1", kNotEquivalent},
        EntryCase{kClassical, "NETWORK,TCP", kNotEquivalent},
        EntryCase{kClassical, "PROCESS-NAME," + std::string(129, 'x'), kNotEquivalent},
        EntryCase{kClassical, "DST-PORT,0", "Invalid port"},
        EntryCase{kClassical, "DST-PORT,65536", "Invalid port"},
        EntryCase{kClassical, "DST-PORT,99999999999999999999", "Invalid port"},
        EntryCase{kClassical, "DST-PORT,+", "Invalid port"},
        EntryCase{kClassical, "SRC-PORT,80-90", "Invalid port"}));

// Addresses are checked but not rewritten: host bits and upper-case digits stay. A missing prefix,
// one above 32 or 128, and a leading zero in the address are refused. A comma is reported as an
// extra parameter, not as a bad range.
INSTANTIATE_TEST_SUITE_P(
    IpCidr, RuleSetEntries,
    ::testing::Values(EntryCase{kIpCidr, "10.1.2.3/8", R"({"ip_cidr":["10.1.2.3/8"]})"},
                      EntryCase{kIpCidr, "2001:DB8::/32", R"({"ip_cidr":["2001:DB8::/32"]})"},
                      EntryCase{kIpCidr, "10.1.2.3", kNotEquivalent},
                      EntryCase{kIpCidr, "10.0.0.0/33", kNotEquivalent},
                      EntryCase{kIpCidr, "::/129", kNotEquivalent},
                      EntryCase{kIpCidr, "10.0.0.0/8/8", kNotEquivalent},
                      EntryCase{kIpCidr, "010.0.0.0/8", kNotEquivalent},
                      EntryCase{kIpCidr, "10.0.0.0/8,no-resolve", kBadValue}));

TEST_F(RuleSetSource, EntryErrorsInChinese) {
  store::set_message_language("zh");
  EXPECT_EQ(error_of(convert_rule_set_entry(kClassical, "DST-PORT,0")), "端口无效");
  EXPECT_EQ(error_of(convert_rule_set_entry(kDomain, "a*b")), "域名或通配符无效");
  EXPECT_EQ(error_of(convert_rule_set_entry(kClassical, "x")), "classical 缺少规则类型");
  // "A" is no known type either, but the number of parameters is checked before the type, which
  // decides the text.
  EXPECT_EQ(error_of(convert_rule_set_entry(kClassical, "A,b,c")),
            "规则参数为空或包含不支持的附加参数");
  EXPECT_EQ(error_of(convert_rule_set_entry(kIpCidr, "x")),
            "规则类型、通配符或匹配参数不能在两个内核间等价转换");
}

TEST_F(RuleSetSource, DomainAndCidrChecks) {
  // A single label, underscores and all-digit labels are accepted.
  for (const char* ok : {"a", "a_b.c-d.e", "1.2.3.4", "A.B"})
    EXPECT_TRUE(is_valid_domain(ok)) << ok;
  // Empty labels at the start, middle or end are refused, and so are wildcards, which
  // convert_rule_set_entry handles before a name gets this far.
  for (const char* bad : {"", "a.", ".a", "a..b", "-a", "a-", "a b", "a*"}) {
    EXPECT_FALSE(is_valid_domain(bad)) << bad;
  }
  EXPECT_TRUE(is_valid_domain(kLabel63));
  EXPECT_FALSE(is_valid_domain(kLabel63 + "a"));
  // The prefix may carry a plus sign and leading zeros: "+032" reads as 32.
  for (const char* ok : {"0.0.0.0/0", "1.2.3.4/32", "1.2.3.4/+032", "::/0", "::ffff:1.2.3.4/128"}) {
    EXPECT_TRUE(is_valid_cidr(ok)) << ok;
  }
  // Leading zeros are refused in the address itself, as are brackets and a zone after "%".
  for (const char* bad : {"1.2.3.4", "1.2.3.4/", "1.2.3.4/+", "1.2.3.4/-1", "1.2.3.4/33",
                          "1.2.3.04/8", "1.2.3/8", "[::1]/128", "::1%lo/128", "::/129", "::/1/2"}) {
    EXPECT_FALSE(is_valid_cidr(bad)) << bad;
  }
}

TEST_F(RuleSetSource, PlainLines) {
  // Repeated byte order marks are removed, lines are trimmed, and blank lines and those starting
  // with "#" or "//" are skipped.
  EXPECT_EQ(value_of(parse_rule_set(
                "\xEF\xBB\xBF\xEF\xBB\xBF a.com\n# note\n\n// also\n +.b.com \n", kDomain)),
            (Entries{"a.com", "+.b.com"}));
  EXPECT_EQ(value_of(parse_rule_set("a.com\r\nb.com\r\n", kDomain)), (Entries{"a.com", "b.com"}));
  // Duplicates go; letter case makes a different entry.
  EXPECT_EQ(value_of(parse_rule_set("a.com\nA.com\na.com\n", kDomain)),
            (Entries{"a.com", "A.com"}));
  // Several plain lines read as one YAML scalar, and are still lines.
  EXPECT_EQ(value_of(parse_rule_set("DOMAIN,a.com\nIP-CIDR,10.0.0.0/8\n", kClassical)),
            (Entries{"DOMAIN,a.com", "IP-CIDR,10.0.0.0/8"}));
}

TEST_F(RuleSetSource, YamlPayload) {
  // The quotes keep the spaces through the YAML reader, so the trimming happens afterwards.
  // Duplicates are found after it, which is why two of the three entries become one.
  EXPECT_EQ(value_of(parse_rule_set("payload:\n  - ' a.com '\n  - +.b.com\n  - a.com\n", kDomain)),
            (Entries{"a.com", "+.b.com"}));
  // JSON of this shape is also valid YAML and needs no branch of its own.
  EXPECT_EQ(value_of(parse_rule_set(R"({"payload": ["10.0.0.0/8"]})", kIpCidr)),
            (Entries{"10.0.0.0/8"}));
  in_both_languages({"YAML rule sets must be wrapped in `payload`", "YAML 规则集需要 payload 包装"},
                    [](const std::string& expected) {
                      // A bare list gets its own text, because it is plainly YAML and lacks
                      // nothing but the wrapping key.
                      EXPECT_EQ(error_of(parse_rule_set("- a.com\n- b.com\n", kDomain)), expected);
                    });
  in_both_languages(
      {"Rule-set YAML must contain a payload list", "规则集 YAML 必须包含 payload 列表"},
      [](const std::string& expected) {
        // A mapping without the key, with a scalar under it, and with nothing under it.
        for (const char* text : {"rules: x\n", "payload: a.com\n", "payload:\n"}) {
          EXPECT_EQ(error_of(parse_rule_set(text, kDomain)), expected) << text;
        }
      });
  in_both_languages({"Payload entries must be strings", "payload 条目必须是字符串"},
                    [](const std::string& expected) {
                      // A number, a mapping and a null: one such entry refuses the whole list,
                      // even behind a good one.
                      for (const char* text : {"payload: [a.com, 1]\n", "payload: [{a: b}]\n",
                                               "payload: [a.com, ~]\n"}) {
                        EXPECT_EQ(error_of(parse_rule_set(text, kDomain)), expected) << text;
                      }
                    });
  // In YAML a "#" entry is an entry.
  EXPECT_EQ(error_of(parse_rule_set("payload: ['#x']\n", kDomain)),
            "Rule-set entry 1: Invalid domain or wildcard");
}

TEST_F(RuleSetSource, EntryCountAndNumbering) {
  const std::string count_en = "Rule set must contain 1\u201350,000 entries";
  in_both_languages(
      {count_en, "规则集需包含 1\u201350000 条规则"}, [](const std::string& expected) {
        EXPECT_EQ(error_of(parse_rule_set("", kDomain)), expected);
        // Comment lines do not count as entries, so this text is as empty as the one above.
        EXPECT_EQ(error_of(parse_rule_set("# only\n// comments\n", kDomain)), expected);
        EXPECT_EQ(error_of(parse_rule_set("payload: []\n", kDomain)), expected);
      });
  std::string many;
  // 50,000 lines with only ten different names. The limit counts entries before duplicates are
  // removed: this text passes and gives ten, and one more line is refused although eleven names
  // would be left.
  for (int i = 0; i < 50'000; ++i) many += "a" + std::to_string(i % 10) + ".com\n";
  EXPECT_EQ(value_of(parse_rule_set(many, kDomain)).size(), 10u);
  EXPECT_EQ(error_of(parse_rule_set(many + "z.com\n", kDomain)), count_en);

  in_both_languages({"Rule-set entry 3: Invalid port", "规则集第 3 条：端口无效"},
                    [](const std::string& expected) {
                      EXPECT_EQ(
                          error_of(parse_rule_set(
                              "# head\n\nDST-PORT,1\n// x\nNETWORK,tcp\nDST-PORT,0\n", kClassical)),
                          expected);
                    });
}

TEST_F(RuleSetSource, TextSizeLimit) {
  // Padding inside a comment line brings the text to exactly the limit while it still holds a
  // single entry. One byte more has to fail.
  std::string at_limit = "a.com\n#";
  at_limit.resize(kMaxRuleSetTextBytes, 'x');
  EXPECT_EQ(value_of(parse_rule_set(at_limit, kDomain)), (Entries{"a.com"}));
  in_both_languages({"Rule set exceeds 2 MiB", "规则集超过 2 MiB"},
                    [&](const std::string& expected) {
                      EXPECT_EQ(error_of(parse_rule_set(at_limit + "x", kDomain)), expected);
                    });
}

// Gives each test a loopback server of its own, so handlers and request counts do not carry over.
class RuleSetDownload : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }

  // The default of 30 seconds is long enough not to decide a result; tests about time-outs pass a
  // short one.
  Result<Entries, std::string> download(
      std::string_view path, RuleSetBehavior behavior = kDomain,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(30'000)) {
    RuleSetDownloadOptions options;
    options.timeout = timeout;
    return download_rule_set(server_.url(path), behavior, options);
  }

  LoopbackServer server_;
};

TEST_F(RuleSetDownload, ReadsTheListAtTheNormalisedUrl) {
  server_.set_handler([](const Request& request) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/list.txt");
    // Hosts that refuse requests without a user agent answer the subscription fetch's one.
    EXPECT_EQ(request.header("user-agent"), std::string(import::kSubscriptionUserAgent));
    return Response::text(200, "a.com\n+.b.com\n");
  });
  RuleSetDownloadOptions options;
  // Spaces, dot segments and the fragment are gone before the request is sent, so the handler sees
  // "/list.txt".
  EXPECT_EQ(value_of(download_rule_set(" " + server_.url("/x/../list.txt#frag") + " ", kDomain)),
            (Entries{"a.com", "+.b.com"}));
}

TEST_F(RuleSetDownload, StatusFailures) {
  for (int status : {404, 500}) {
    // The body would be a valid list, so the status alone causes the failure.
    server_.set_handler([status](const Request&) { return Response::text(status, "a.com\n"); });
    in_both_languages({"Rule-set download failed: HTTP {}", "规则集下载失败：HTTP {}"},
                      [&](const std::string& pattern) {
                        // Cuts the two characters "{}" off the end and puts the status there,
                        // giving for example "Rule-set download failed: HTTP 404".
                        const std::string expected =
                            pattern.substr(0, pattern.size() - 2) + std::to_string(status);
                        EXPECT_EQ(error_of(download("/")), expected);
                      });
  }
}

TEST_F(RuleSetDownload, FollowsFiveRedirectsButNotSix) {
  // The number in the path is how many redirects are still to come: "/5" leads through "/4" down
  // to "/0", which answers with the list after five redirects.
  server_.set_handler([this](const Request& request) {
    const int hop = std::stoi(request.target.substr(1));
    if (hop == 0) return Response::text(200, "a.com\n");
    return Response::redirect(302, server_.url("/" + std::to_string(hop - 1)));
  });
  EXPECT_EQ(value_of(download("/5")), (Entries{"a.com"}));
  in_both_languages(
      {"Rule-set download failed: TooManyRedirects", "规则集下载失败：TooManyRedirects"},
      [&](const std::string& expected) { EXPECT_EQ(error_of(download("/6")), expected); });
}

TEST_F(RuleSetDownload, RefusesOtherSchemesOnRedirect) {
  // The first URL is fine and the redirect leaves HTTP, so the refusal comes from the download and
  // has a different text than the check of the given URL.
  server_.set_handler([](const Request&) { return Response::redirect(302, "ftp://127.0.0.1/x"); });
  EXPECT_EQ(error_of(download("/")), "Rule-set download failed: UnknownScheme");
}

TEST_F(RuleSetDownload, BodySizeCap) {
  // The three sizes are exactly the limit, one byte over and three times the limit. Filling a
  // comment line with 'x' keeps "a.com" as the only entry, so size is the only thing that differs.
  server_.set_handler([](const Request& request) {
    std::string body = "a.com\n#";
    const std::size_t size = request.target == "/at-limit"   ? kMaxRuleSetTextBytes
                             : request.target == "/one-over" ? kMaxRuleSetTextBytes + 1
                                                             : 3 * kMaxRuleSetTextBytes;
    body.resize(size, 'x');
    return Response::text(200, body);
  });
  EXPECT_EQ(value_of(download("/at-limit")), (Entries{"a.com"}));
  in_both_languages({"Rule set exceeds 2 MiB", "规则集超过 2 MiB"},
                    [&](const std::string& expected) {
                      EXPECT_EQ(error_of(download("/one-over")), expected);
                      EXPECT_EQ(error_of(download("/far-over")), expected);
                    });
}

TEST_F(RuleSetDownload, BinaryBodies) {
  // The length is given because the data contains a zero byte, at which a plain literal would end.
  // The byte 0xFF cannot occur in UTF-8.
  server_.set_handler(
      [](const Request&) { return Response::text(200, std::string("SRS\x01\x00\xFF\xFE", 7)); });
  in_both_languages(
      {"Rule set is not UTF-8 text (binary MRS/SRS formats are not supported)",
       "规则集不是 UTF-8 文本（不支持 MRS/SRS 二进制）"},
      [&](const std::string& expected) { EXPECT_EQ(error_of(download("/")), expected); });
}

TEST_F(RuleSetDownload, TimeOutsAndBrokenTransfers) {
  // "/silent" fails before there is a response. The other two announce 100 bytes and send 6, so
  // the failure comes while the body is read and has a different text.
  server_.set_handler([](const Request& request) {
    if (request.target == "/silent") return Response::never_answer();
    if (request.target == "/stalled-body") {
      Response response =
          Response::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\na.com\n");
      // With `hold` the body stalls until the time-out; without it, the same bytes are a transfer
      // cut short.
      response.hold = true;
      return response;
    }
    return Response::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\na.com\n");
  });
  const auto short_timeout = std::chrono::milliseconds(300);
  in_both_languages({"Rule-set download failed: Io", "规则集下载失败：Io"},
                    [&](const std::string& expected) {
                      EXPECT_EQ(error_of(download("/silent", kDomain, short_timeout)), expected);
                    });
  in_both_languages(
      {"Failed to read rule set", "规则集读取失败"}, [&](const std::string& expected) {
        EXPECT_EQ(error_of(download("/stalled-body", kDomain, short_timeout)), expected);
        // Runs with the long default time-out, as a cut transfer has to be noticed without waiting
        // for it.
        EXPECT_EQ(error_of(download("/cut-body")), expected);
      });
}

TEST_F(RuleSetDownload, ConnectionFailuresAndBadUrlsSendNothing) {
  // The server is gone at the end of the inner block, which leaves an address where nothing
  // listens any more.
  std::string closed_url;
  {
    LoopbackServer gone;
    closed_url = gone.url("/");
  }
  EXPECT_EQ(error_of(download_rule_set(closed_url, kDomain)),
            "Rule-set download failed: ConnectionFailed");
  EXPECT_EQ(error_of(download_rule_set("https://user@127.0.0.1/", kDomain)),
            "Rule sets require an HTTP(S) URL without embedded credentials");
  EXPECT_EQ(server_.request_count(), 0u);
}

// Uses a TLS server and no fixture, so it sets the language itself.
TEST(RuleSetDownloadTls, TrustsOnlyTheGivenCertificate) {
  store::set_message_language("en");
  LoopbackServer server(LoopbackServer::Tls::On);
  server.set_handler([](const Request&) { return Response::text(200, "payload: [a.com]\n"); });
  RuleSetDownloadOptions options;
  // The server's certificate is accepted only through this file. The second download leaves it out
  // and must fail on the same server, which shows that the first one did not succeed for want of a
  // check.
  options.extra_ca_file = server.ca_file();
  EXPECT_EQ(value_of(download_rule_set(server.url("/"), kDomain, options)), (Entries{"a.com"}));
  EXPECT_EQ(error_of(download_rule_set(server.url("/"), kDomain)),
            "Rule-set download failed: ConnectionFailed");
}

}  // namespace
}  // namespace korvalen::rules
