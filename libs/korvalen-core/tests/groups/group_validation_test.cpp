/*
 * Pins the limits of validate_custom_groups with tables of group lists, each paired with the
 * message it must give or nullptr for success. Most variants copy a passing group and change just
 * the fields under test, so a failure can be put down to those fields. expect_cases runs a table
 * once per language and compares the full message text. The last test breaks several rules at once
 * to fix the order in which they are checked.
 */
#include "korvalen/groups/group_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "custom_group_fixtures.h"

namespace korvalen::groups {
namespace {

using store::Group;
using test::Texts;

// Each pair holds the English wording first, then the Chinese. Whole strings are compared, so a
// reworded message fails here until its pair is changed too.
const Texts kTooMany{"At most 32 custom groups", "自定义组最多 32 个"};
const Texts kIdentity{"Invalid or duplicate group identity/name", "组名无效或重复"};
const Texts kTooLarge{"Group selection too large", "成员选择过大"};
const Texts kDistinct{"Select distinct concrete nodes", "请选择不重复的具体节点"};
const Texts kFilter{"Name filter is required", "请输入名称过滤条件"};
const Texts kBadUrl{"Invalid test URL", "测试地址无效"};
const Texts kUrlTest{"URL-test requires HTTP(S), interval 30..86400s, tolerance 1..65535ms",
                     "自动测试参数超出双内核共同范围"};

// Counts units, not bytes: repeat("港", 80) is 80 characters but 240 bytes of UTF-8.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("n" + std::to_string(i));
  return names;
}

std::vector<Group> many_groups(std::size_t count) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < count; ++i) {
    groups.push_back(test::explicit_group("g" + std::to_string(i), {"a"}));
  }
  return groups;
}

struct Case {
  std::string label;
  std::vector<Group> groups;
  const Texts* message;  // nullptr: valid
};

void expect_cases(const std::vector<Case>& cases) {
  for (std::string_view lang : test::kLanguages) {
    // The validator takes no language argument, so the language has to be set before the call.
    store::set_message_language(lang);
    for (const Case& c : cases) {
      auto result = validate_custom_groups(c.groups);
      if (c.message == nullptr) {
        EXPECT_TRUE(result) << c.label << ": " << result.error();
      } else {
        // Must be ASSERT, because error() may not be read from a success. It leaves expect_cases
        // only, so the rest of that table is skipped while the calling test goes on.
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error(), c.message->in(lang)) << lang << ": " << c.label;
      }
    }
  }
}

Group with(Group group, const std::function<void(Group&)>& change) {
  change(group);
  return group;
}

const Group kValid = test::explicit_group("Valid", {"a", "b"});

TEST(ValidateCustomGroups, ListSize) {
  std::vector<Group> broken_first = many_groups(33);
  // Now the list breaks both the count rule and the identity rule; expecting kTooMany shows that
  // the count is checked first.
  broken_first[0].id.clear();
  expect_cases({
      {"empty", {}, nullptr},
      {"32", many_groups(32), nullptr},
      {"33 valid", many_groups(33), &kTooMany},
      {"33 before any group is looked at", broken_first, &kTooMany},
  });
}

// Ids must be unique across profiles, names only within one. The name limit counts characters, so
// 80 of 港 pass although they take 240 bytes. Built-in names are matched with their exact case:
// DIRECT is refused, Direct is not.
TEST(ValidateCustomGroups, IdentityAndName) {
  const auto named = [](std::string name) {
    return with(kValid, [&](Group& g) { g.name = name; });
  };
  // The DEL literal is split in two because a hex escape takes every hex digit that follows, and
  // the b would become part of it.
  expect_cases({
      {"id empty", {with(kValid, [](Group& g) { g.id.clear(); })}, &kIdentity},
      {"id 128 bytes", {with(kValid, [](Group& g) { g.id = repeat("i", 128); })}, nullptr},
      {"id 129 bytes", {with(kValid, [](Group& g) { g.id = repeat("i", 129); })}, &kIdentity},
      {"id repeated across profiles",
       {kValid, with(kValid,
                     [](Group& g) {
                       // Profile and name both change so that the id is all the two groups share,
                       // and the failure can come from nothing else.
                       g.profile_id = "p2";
                       g.name = "Other";
                     })},
       &kIdentity},
      {"profile empty", {with(kValid, [](Group& g) { g.profile_id.clear(); })}, &kIdentity},
      {"name empty", {named("")}, &kIdentity},
      {"leading space", {named(" HK")}, &kIdentity},
      {"trailing space", {named("HK ")}, &kIdentity},
      {"trailing ideographic space", {named("HK\u3000")}, &kIdentity},
      {"inner space", {named("Hong Kong")}, nullptr},
      {"comma", {named("a,b")}, &kIdentity},
      {"tab", {named("a\tb")}, &kIdentity},
      {"DEL",
       {named("a\x7f"
              "b")},
       &kIdentity},
      {"C1 control", {named("a\u0080b")}, &kIdentity},
      {"80 Chinese characters", {named(repeat("港", 80))}, nullptr},
      {"81 Chinese characters", {named(repeat("港", 81))}, &kIdentity},
      {"80 ASCII", {named(repeat("x", 80))}, nullptr},
      {"built-in DIRECT", {named("DIRECT")}, &kIdentity},
      {"built-in GLOBAL", {named("GLOBAL")}, &kIdentity},
      {"lookalike Direct", {named("Direct")}, nullptr},
      {"same name, other profiles",
       {kValid, with(kValid,
                     [](Group& g) {
                       g.id = "other";
                       g.profile_id = "p2";
                     })},
       nullptr},
      {"same name, one profile",
       {kValid, with(kValid, [](Group& g) { g.id = "other"; })},
       &kIdentity},
  });
}

TEST(ValidateCustomGroups, Selection) {
  const Group filter = test::filter_group("F", "hk");
  // The size limits hold for both fields whatever the kind of group, even for a field that kind
  // does not use. The content rules look just at the field in use: a filter group may repeat
  // members, and an explicit group may have a blank filter.
  expect_cases({
      {"4096 members", {with(kValid, [](Group& g) { g.members = numbered(4096); })}, nullptr},
      {"4097 members", {with(kValid, [](Group& g) { g.members = numbered(4097); })}, &kTooLarge},
      {"filter group still carrying 4097 members",
       {with(filter, [](Group& g) { g.members = numbered(4097); })},
       &kTooLarge},
      {"filter 256 bytes", {with(filter, [](Group& g) { g.filter = repeat("f", 256); })}, nullptr},
      {"filter 257 bytes",
       {with(filter, [](Group& g) { g.filter = repeat("f", 257); })},
       &kTooLarge},
      {"explicit group with a long filter",
       {with(kValid, [](Group& g) { g.filter = repeat("f", 257); })},
       &kTooLarge},
      {"explicit without members", {with(kValid, [](Group& g) { g.members.clear(); })}, &kDistinct},
      {"explicit with a repeat",
       {with(kValid,
             [](Group& g) {
               // The repeat is not adjacent, so comparing neighbours alone would miss it.
               g.members = {"a", "b", "a"};
             })},
       &kDistinct},
      {"explicit ignores its blank filter",
       {with(kValid, [](Group& g) { g.filter = "  "; })},
       nullptr},
      {"filter of spaces", {with(filter, [](Group& g) { g.filter = "   "; })}, &kFilter},
      {"filter empty", {with(filter, [](Group& g) { g.filter.clear(); })}, &kFilter},
      {"filter ignores repeated members",
       {with(filter,
             [](Group& g) {
               g.members = {"a", "a"};
             })},
       nullptr},
      {"filter with padding", {with(filter, [](Group& g) { g.filter = " hk "; })}, nullptr},
  });
}

TEST(ValidateCustomGroups, UrlTestSettings) {
  const Group probe = test::url_test(kValid);
  const auto at = [&](std::string url) { return test::url_test(kValid, std::move(url)); };
  // A tolerance of 65535 is the most a uint16_t holds, so 0 is the one value out of range that can
  // be tested.
  const auto timed = [&](std::uint32_t interval, std::uint16_t tolerance) {
    return test::url_test(kValid, "http://cp.example/", interval, tolerance);
  };
  expect_cases({
      {"defaults", {probe}, nullptr},
      {"capital scheme", {at("HTTP://CP.example/x")}, nullptr},
      {"credentials", {at("https://user:pw@cp.example/")}, &kUrlTest},
      {"user name only", {at("https://user@cp.example/")}, &kUrlTest},
      {"fragment", {at("https://cp.example/#x")}, &kUrlTest},
      {"empty fragment", {at("https://cp.example/#")}, &kUrlTest},
      {"ftp", {at("ftp://cp.example/")}, &kUrlTest},
      {"file", {at("file:///etc/hosts")}, &kUrlTest},
      {"file, capitals", {at("FILE://host/probe")}, &kUrlTest},
      {"no host", {at("mailto:probe")}, &kUrlTest},
      {"2048 bytes", {at("http://cp.example/" + repeat("a", 2048 - 18))}, nullptr},
      {"2049 bytes", {at("http://cp.example/" + repeat("a", 2049 - 18))}, &kUrlTest},
      {"does not parse", {at("not a url")}, &kBadUrl},
      {"empty", {at("")}, &kBadUrl},
      {"bad port", {at("http://cp.example:99999/")}, &kBadUrl},
      {"interval 29", {timed(29, 50)}, &kUrlTest},
      {"interval 86401", {timed(86401, 50)}, &kUrlTest},
      {"tolerance 0", {timed(300, 0)}, &kUrlTest},
      {"interval 30", {timed(30, 65535)}, nullptr},
      {"interval 86400", {timed(86400, 1)}, nullptr},
      {"select skips the probe settings",
       {with(kValid,
             [](Group& g) {
               g.url = "ftp://x";
               g.interval = 0;
               g.tolerance = 0;
             })},
       nullptr},
  });
}

TEST(ValidateCustomGroups, FirstFailureWins) {
  const Group no_members = with(kValid, [](Group& g) { g.members.clear(); });
  expect_cases({
      {"identity before selection",
       {with(no_members, [](Group& g) { g.name = "a,b"; })},
       &kIdentity},
      {"size before membership",
       {with(no_members, [](Group& g) { g.filter = repeat("f", 257); })},
       &kTooLarge},
      {"membership before probe", {test::url_test(no_members, "ftp://x")}, &kDistinct},
      {"earlier group first",
       {no_members, with(kValid,
                         [](Group& g) {
                           // The second group fails an earlier rule than the first does. Getting
                           // kDistinct proves that a group goes through all its checks before the
                           // next one is looked at.
                           g.id = "second";
                           g.name = "";
                         })},
       &kDistinct},
  });
}

}  // namespace
}  // namespace korvalen::groups
