/*
 * Pins down the clean-up and refusal of system proxy bypass rules and their translation into GNOME
 * ignore-hosts entries. Most tests walk a table of inputs and compare whole lists, so the order of
 * the output counts as much as its content. The two functions are tested apart: the GNOME cases
 * feed rules in directly instead of passing them through validation. Refusal texts depend on the
 * message language, which is state shared with whatever runs later in the process.
 */
#include "korvalen/render/bypass_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen/store/message_language.h"

namespace korvalen::render {
namespace {

using Texts = std::vector<std::string>;

TEST(ProxyBypass, Normalises) {
  struct Case {
    Texts entries;
    Texts expected;
  };
  // Trimming covers Unicode spaces too (U+3000, U+00A0), and entries left blank are dropped.
  // Duplicates are matched without regard to case and the first spelling stays, except that
  // <LOCAL> comes out as <local>. The 253-character rule sits exactly on the length limit.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"", " \t", "\u3000"}, {}},
      {{"  Intranet.Example.TEST \u00a0", "intranet.example.test"}, {"Intranet.Example.TEST"}},
      {{"<LOCAL>", "<local>"}, {"<local>"}},
      {{"10.0.0.0/8", "*.example.test", "[2001:db8::1]", "host_name:8080", "192.168.*"},
       {"10.0.0.0/8", "*.example.test", "[2001:db8::1]", "host_name:8080", "192.168.*"}},
      {{std::string(253, 'a')}, {std::string(253, 'a')}},
  };
  for (const Case& c : cases) {
    const auto rules = validate_proxy_bypass(c.entries);
    ASSERT_TRUE(rules) << rules.error();
    EXPECT_EQ(*rules, c.expected);
  }
}

// The limit counts what is left after clean-up: 384 entries go in, 128 rules come out.
TEST(ProxyBypass, At128DistinctRulesDuplicatesAndBlanksStillPass) {
  Texts entries;
  for (int i = 0; i < 128; ++i) {
    entries.push_back("host" + std::to_string(i) + ".test");
    entries.push_back("HOST" + std::to_string(i) + ".TEST");
    entries.push_back(" ");
  }
  const auto rules = validate_proxy_bypass(entries);
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(rules->size(), 128u);
  EXPECT_EQ(rules->front(), "host0.test");
}

TEST(ProxyBypass, Refusals) {
  Texts too_many;
  for (int i = 0; i < 129; ++i) too_many.push_back("host" + std::to_string(i) + ".test");
  too_many.push_back("bad entry");  // never reached: the count fails first
  const std::string long_rule(254, 'a');
  struct Case {
    Texts entries;
    std::string english;
    std::string chinese;
  };
  // One bad entry refuses the whole list, even after a valid one, and the message quotes it
  // trimmed but in its own case.
  const std::vector<Case> cases = {
      {{"ok.test", " bad host "},
       "Invalid system proxy bypass rule: bad host",
       "无效的系统代理绕过规则：bad host"},
      {{"-exclude"},
       "Invalid system proxy bypass rule: -exclude",
       "无效的系统代理绕过规则：-exclude"},
      {{"EmPtY"}, "Invalid system proxy bypass rule: EmPtY", "无效的系统代理绕过规则：EmPtY"},
      {{"a.test;b.test"},
       "Invalid system proxy bypass rule: a.test;b.test",
       "无效的系统代理绕过规则：a.test;b.test"},
      {{"<lan>"}, "Invalid system proxy bypass rule: <lan>", "无效的系统代理绕过规则：<lan>"},
      {{long_rule},
       "Proxy bypass rule cannot exceed 253 characters: " + long_rule,
       "绕过规则长度不能超过 253 个字符：" + long_rule},
      {too_many, "At most 128 proxy bypass rules are supported", "绕过规则最多支持 128 条"},
  };
  for (const Case& c : cases) {
    for (const auto& [lang, expected] : {std::pair{"en", c.english}, std::pair{"zh", c.chinese}}) {
      store::set_message_language(lang);
      const auto rules = validate_proxy_bypass(c.entries);
      ASSERT_FALSE(rules) << expected;
      EXPECT_EQ(rules.error(), expected);
    }
  }
  // Put English back, since the loop ends on Chinese and the setting outlives this test.
  store::set_message_language("en");
}

TEST(ProxyBypass, GnomeForms) {
  struct Case {
    Texts rules;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {{"<local>", "localhost"}, {"localhost", "127.0.0.0/8", "::1", "*.local"}},
      {{"10.*", "172.16.*", "192.168.1.*", "192.168.*.*"},
       {"10.0.0.0/8", "172.16.0.0/16", "192.168.1.0/24", "192.168.0.0/16"}},
      // Not IPv4 patterns: kept as written.
      {{"*.example.test", "*", "10.*.1.*", "256.*", "01.*", "a.*", "10.0.0.0/8", "[::1]:443"},
       {"*.example.test", "*", "10.*.1.*", "256.*", "01.*", "a.*", "10.0.0.0/8", "[::1]:443"}},
      {{"10.*", "10.0.0.0/8"}, {"10.0.0.0/8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(gnome_ignore_hosts(c.rules), c.expected);
}

}  // namespace
}  // namespace korvalen::render
