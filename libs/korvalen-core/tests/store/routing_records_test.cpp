/*
 * Checks how process rules, rule sets, user rules and groups are read from JSON and written back,
 * down to the exact error texts. Small reader functions adapt the deserializers to one shape, a
 * parsed value in and a Result out, so that read_ok, read_error and expect_errors can drive them
 * from a text. Inputs come from editing ObjectText fixtures, and results are compared with a
 * matching record and its compact text, so the constants for one kind of record have to change
 * together. Process rules and rule sets go through their list readers, while user rules and groups
 * are also read as command arguments.
 */
#include "korvalen/store/routing_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_test_util.h"

namespace korvalen::store {
namespace {

using test::expect_errors;
using test::ObjectText;
using test::read_error;
using test::read_ok;

// The list readers of the store text, and single elements read through them.
Result<std::vector<ProcessRule>, json::JsonError> read_process_rules(json::Value& value) {
  return deserialize_process_rule(value);
}
Result<std::vector<RuleSet>, json::JsonError> read_rule_sets(json::Value& value) {
  return deserialize_rule_set(value);
}
Result<std::vector<UserRule>, json::JsonError> read_user_rules(json::Value& value) {
  return deserialize_user_rules(value);
}
Result<std::vector<Group>, json::JsonError> read_groups(json::Value& value) {
  return deserialize_custom_groups(value);
}

// Wraps the element in a one-item array because the reader under test takes a list. An error
// leaves through KV_TRY before front() runs, so front() is reached only with the list that was
// read from that one item. push_back copies the value, which leaves the caller's copy as it was.
Result<ProcessRule, json::JsonError> read_process_rule(json::Value& value) {
  json::Value list;
  list.kind = json::ValueKind::Array;
  list.items.push_back(value);
  return KV_TRY(deserialize_process_rule(list)).front();
}
// The same detour as read_process_rule. The element's error comes out without an index or list
// prefix, which is why the tests can compare it with a bare text such as "missing field `url`".
Result<RuleSet, json::JsonError> read_rule_set(json::Value& value) {
  json::Value list;
  list.kind = json::ValueKind::Array;
  list.items.push_back(value);
  return KV_TRY(deserialize_rule_set(list)).front();
}

// Command arguments.
Result<UserRule, json::JsonError> read_user_rule_argument(json::Value& value) {
  // Reads a bare record with no list round it. The difference from read_user_rules shows on a
  // six-element array: here the error names the length, while inside a store list it is "trailing
  // characters".
  return deserialize_user_rule(value);
}
Result<Group, json::JsonError> read_group_argument(json::Value& value) {
  return deserialize_group(value);
}

// Values are JSON text, not C++ values, so a string carries its own quotes inside the raw literal.
// The order of the pairs matters as well: array() keeps the values without the keys, giving r1,
// curl, DIRECT, and these are matched to fields by position.
const ObjectText kProcessRule{
    {"id", R"("r1")"}, {"process", R"("curl")"}, {"target", R"("DIRECT")"}};

// last_error is not listed, and tests depend on that. array() yields nine elements, and one
// plus("last_error", ...) adds a first occurrence, not a repeat.
const ObjectText kRuleSet{{"id", R"("s1")"},
                          {"name", R"("ads")"},
                          {"url", R"("https://lists.example/ads.txt")"},
                          {"behavior", R"("classical")"},
                          {"target", R"("REJECT")"},
                          {"enabled", "true"},
                          {"interval_secs", "86400"},
                          {"payload", R"(["DOMAIN,ads.example","DOMAIN-SUFFIX,track.example"])"},
                          {"updated_at", "1700000000"}};

// What kRuleSet must read as. The nullopt in last_error is the result for an absent key as well as
// for an explicit null.
const RuleSet kRuleSetRecord{.id = "s1",
                             .name = "ads",
                             .url = "https://lists.example/ads.txt",
                             .behavior = RuleSetBehavior::Classical,
                             .target = "REJECT",
                             .enabled = true,
                             .interval_secs = 86400,
                             .payload = {"DOMAIN,ads.example", "DOMAIN-SUFFIX,track.example"},
                             .updated_at = 1700000000,
                             .last_error = std::nullopt};

// Has the last_error key that kRuleSet lacks, because the writer puts out null for an empty
// optional. Nine keys read therefore become ten keys written.
constexpr std::string_view kRuleSetCompact =
    R"({"id":"s1","name":"ads","url":"https://lists.example/ads.txt","behavior":"classical",)"
    R"("target":"REJECT","enabled":true,"interval_secs":86400,)"
    R"("payload":["DOMAIN,ads.example","DOMAIN-SUFFIX,track.example"],"updated_at":1700000000,)"
    R"("last_error":null})";

const ObjectText kUserRule{{"id", R"("u1")"},
                           {"kind", R"("DOMAIN_SUFFIX")"},
                           {"value", R"("example.com")"},
                           {"target", R"("DIRECT")"},
                           {"enabled", "true"}};

// hk-1 stands twice in members, so a reader that removed duplicates would fail the comparison with
// kGroupRecord.
const ObjectText kGroup{{"id", R"("g1")"},
                        {"profile_id", R"("p1")"},
                        {"name", R"("Auto")"},
                        {"kind", R"("url-test")"},
                        {"membership", R"("explicit")"},
                        {"members", R"(["hk-1","hk-1","jp-2"])"},
                        {"filter", R"("HK|JP")"},
                        {"url", R"("https://probe.example/204")"},
                        {"interval", "300"},
                        {"tolerance", "50"}};

// Membership is Explicit and yet filter is not empty. This pairing lets the tests see that neither
// the reader nor the writer clears the field that the chosen membership does not name.
const Group kGroupRecord{.id = "g1",
                         .profile_id = "p1",
                         .name = "Auto",
                         .kind = GroupKind::UrlTest,
                         .membership = GroupMembership::Explicit,
                         .members = {"hk-1", "hk-1", "jp-2"},
                         .filter = "HK|JP",
                         .url = "https://probe.example/204",
                         .interval = 300,
                         .tolerance = 50};

// Serves both as the expected output of write_group and as an input for read_group_argument, so a
// change of key order here affects the writing check first; reading goes by key.
constexpr std::string_view kGroupCompact =
    R"({"id":"g1","profile_id":"p1","name":"Auto","kind":"url-test","membership":"explicit",)"
    R"("members":["hk-1","hk-1","jp-2"],"filter":"HK|JP","url":"https://probe.example/204",)"
    R"("interval":300,"tolerance":50})";

// Covers the one optional key of a rule set: it may be left out or be null on reading, but it is
// present on writing.
TEST(RuleSetRecord, AbsentAndNullLastErrorReadAlikeAndAreWrittenAsNull) {
  const RuleSet absent = read_ok(kRuleSet.text(), read_rule_set);
  EXPECT_EQ(absent, kRuleSetRecord);
  EXPECT_EQ(read_ok(kRuleSet.with("last_error", "null").text(), read_rule_set), absent);
  EXPECT_EQ(json::to_compact(absent, write_rule_set), kRuleSetCompact);

  // With an error set, the same key holds a string instead of null, still as the last key after
  // updated_at. Reading the text back closes the circle for the non-null case.
  RuleSet failed = kRuleSetRecord;
  failed.last_error = "HTTP 404";
  const std::string text = json::to_compact(failed, write_rule_set);
  EXPECT_TRUE(text.ends_with(R"("updated_at":1700000000,"last_error":"HTTP 404"})")) << text;
  EXPECT_EQ(read_ok(text, read_rule_set), failed);
}

// When several keys are absent, one is reported, chosen by the record's field order and not by the
// order of removal. Dropping target and then name reports name, because name comes before target
// in the record.
TEST(RuleSetRecord, MissingKeysAreNamedInTableOrder) {
  expect_errors(
      {
          {kRuleSet.without("url").text(), "missing field `url`"},
          {kRuleSet.without("behavior").text(), "missing field `behavior`"},
          {kRuleSet.without("enabled").text(), "missing field `enabled`"},
          {kRuleSet.without("interval_secs").text(), "missing field `interval_secs`"},
          {kRuleSet.without("payload").text(), "missing field `payload`"},
          {kRuleSet.without("updated_at").text(), "missing field `updated_at`"},
          {kRuleSet.without("target").without("name").text(), "missing field `name`"},
      },
      read_rule_set);
  expect_errors(
      {
          {kProcessRule.without("id").text(), "missing field `id`"},
          {kProcessRule.without("process").text(), "missing field `process`"},
          {kProcessRule.without("target").text(), "missing field `target`"},
      },
      read_process_rule);
}

// A repeat is an error even when both values are equal, so neither the first nor the last value
// silently wins.
TEST(RuleSetRecord, RepeatedKeysAreRefused) {
  EXPECT_EQ(read_error(kProcessRule.plus("target", R"("DIRECT")").text(), read_process_rule),
            "duplicate field `target`");
  // Two plus calls are needed here: kRuleSet has no last_error, so the first adds the key and the
  // second repeats it. Null counts as an occurrence, which means the check cannot rest on whether
  // the optional holds a value.
  EXPECT_EQ(read_error(kRuleSet.plus("last_error", "null").plus("last_error", "null").text(),
                       read_rule_set),
            "duplicate field `last_error`");
  // The repeat is found where it stands, before the object turns out to lack a key.
  EXPECT_EQ(read_error(R"({"id":"r","id":"r"})", read_process_rule), "duplicate field `id`");
}

// Keys are compared with case: "Name" is not "name", so it is skipped with its nested object and
// does not count as a repeat. As nothing of it is kept in the record, the written text equals
// kRuleSetCompact again.
TEST(RuleSetRecord, UnknownKeysAreSkippedAndDroppedOnWrite) {
  const RuleSet rule_set =
      read_ok(kRuleSet.plus("count", "2").plus("Name", R"({"x":[1]})").text(), read_rule_set);
  EXPECT_EQ(rule_set, kRuleSetRecord);
  EXPECT_EQ(json::to_compact(rule_set, write_rule_set), kRuleSetCompact);
}

TEST(RuleSetRecord, ValuesAreCheckedByTypeAndWidth) {
  // Replaces one value of the valid fixture, so that an error in the table below can come from
  // that key alone. The value is JSON text, so a string needs its quotes.
  auto with = [](std::string_view key, std::string value) {
    return kRuleSet.with(key, std::move(value)).text();
  };
  EXPECT_EQ(read_ok(with("behavior", R"("domain")"), read_rule_set).behavior,
            RuleSetBehavior::Domain);
  EXPECT_EQ(read_ok(with("behavior", R"("ipcidr")"), read_rule_set).behavior,
            RuleSetBehavior::IpCidr);
  // An enumeration may also be written as an object with the variant as its one key and null as
  // the value. Any payload other than null is an error, as the {"domain":1} case below shows.
  EXPECT_EQ(read_ok(with("behavior", R"({"classical":null})"), read_rule_set).behavior,
            RuleSetBehavior::Classical);
  // The largest values that fit: 4294967295 is 2^32 - 1 for the u32 interval, and
  // 18446744073709551615 is 2^64 - 1 for the u64 time. The latter would lose digits if the parser
  // went through a double.
  EXPECT_EQ(read_ok(with("interval_secs", "4294967295"), read_rule_set).interval_secs, 4294967295u);
  EXPECT_EQ(read_ok(with("updated_at", "0"), read_rule_set).updated_at, 0u);
  EXPECT_EQ(read_ok(with("updated_at", "18446744073709551615"), read_rule_set).updated_at,
            18446744073709551615u);
  // Empty strings and an empty payload are valid values, distinct from absent keys. The payload is
  // still written, as [], and not left out.
  const RuleSet empty =
      read_ok(kRuleSet.with("id", R"("")").with("name", R"("")").with("payload", "[]").text(),
              read_rule_set);
  EXPECT_EQ(empty.id, "");
  EXPECT_EQ(empty.name, "");
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_NE(json::to_compact(empty, write_rule_set).find(R"("payload":[],)"), std::string::npos);

  // Range and type faults have different texts. An integer outside the width, such as 4294967296
  // or -1, is an "invalid value", while a number written with a fraction or exponent is an
  // "invalid type" even if it is whole: 300.0 and 3e2 both end up as floating point `300.0`.
  expect_errors(
      {
          {with("behavior", R"("Domain")"),
           "unknown variant `Domain`, expected one of `domain`, `ipcidr`, `classical`"},
          {with("behavior", R"({"domain":1})"), "invalid type: integer `1`, expected unit"},
          {with("interval_secs", "4294967296"),
           "invalid value: integer `4294967296`, expected u32"},
          {with("interval_secs", "-1"), "invalid value: integer `-1`, expected u32"},
          {with("interval_secs", "300.0"), "invalid type: floating point `300.0`, expected u32"},
          {with("interval_secs", "3e2"), "invalid type: floating point `300.0`, expected u32"},
          {with("interval_secs", R"("300")"), R"(invalid type: string "300", expected u32)"},
          {with("updated_at", "-1"), "invalid value: integer `-1`, expected u64"},
          {with("updated_at", "1.5"), "invalid type: floating point `1.5`, expected u64"},
          {with("enabled", "1"), "invalid type: integer `1`, expected a boolean"},
          {with("payload", "null"), "invalid type: null, expected a sequence"},
          {with("payload", R"(["a",null])"), "invalid type: null, expected a string"},
          {with("url", "null"), "invalid type: null, expected a string"},
          {with("last_error", "false"), "invalid type: boolean `false`, expected a string"},
      },
      read_rule_set);
  EXPECT_EQ(read_error(kProcessRule.with("process", "null").text(), read_process_rule),
            "invalid type: null, expected a string");

  // The behavior reader is also called on its own, with the bare string as the whole document. The
  // lambda gives it the same one-argument shape as the other readers.
  auto behavior = [](json::Value& value) { return deserialize_rule_set_behavior(value); };
  EXPECT_EQ(read_ok(R"("ipcidr")", behavior), RuleSetBehavior::IpCidr);
  EXPECT_EQ(read_error(R"("IPCIDR")", behavior),
            "unknown variant `IPCIDR`, expected one of `domain`, `ipcidr`, `classical`");
}

// A record may also be an array with its values in field order. Since nothing names the fields
// there, the length decides what is accepted.
TEST(RuleSetRecord, ArrayForms) {
  // Nine elements are enough because the tenth, last_error, is optional and comes last. An
  // optional field in the middle could not be left out this way.
  const std::string nine = kRuleSet.array();
  EXPECT_EQ(read_ok(nine, read_rule_set), kRuleSetRecord);
  // Cuts the closing bracket and appends one more element, turning the nine values into ten. The
  // same cut below makes eleven, one more than the record has fields.
  const std::string ten = nine.substr(0, nine.size() - 1) + R"(,"HTTP 500"])";
  EXPECT_EQ(read_ok(ten, read_rule_set).last_error, "HTTP 500");
  EXPECT_EQ(read_error(ten.substr(0, ten.size() - 1) + ",0]", read_rule_set),
            "trailing characters");
  // Leaving out updated_at gives eight elements, one short of the nine required. The error reports
  // the length found but names all ten fields as expected, including the optional one.
  EXPECT_EQ(read_error(kRuleSet.without("updated_at").array(), read_rule_set),
            "invalid length 8, expected struct RuleSet with 10 elements");

  // A process rule has no optional field, so three elements is the one accepted length: two are
  // too few and four leave trailing characters.
  EXPECT_EQ(read_ok(kProcessRule.array(), read_process_rule),
            (ProcessRule{.id = "r1", .process = "curl", .target = "DIRECT"}));
  EXPECT_EQ(read_error(R"(["r1","curl"])", read_process_rule),
            "invalid length 2, expected struct ProcessRule with 3 elements");
  EXPECT_EQ(read_error(R"(["r1","curl","DIRECT","x"])", read_process_rule), "trailing characters");
}

// One bad element fails the whole list; the valid rule ahead of the null is not returned on its
// own. The list itself must be an array, so an empty object does not pass for an empty list.
TEST(RuleSetRecord, ListsRefuseOtherShapes) {
  expect_errors(
      {{"{}", "invalid type: map, expected a sequence"},
       {"null", "invalid type: null, expected a sequence"},
       {"[" + kProcessRule.text() + ",null]", "invalid type: null, expected struct ProcessRule"},
       {R"([7])", "invalid type: integer `7`, expected struct ProcessRule"}},
      read_process_rules);
  // The second rule set lacks its id, and that error surfaces even though the first one was read
  // without trouble.
  expect_errors(
      {{"[" + kRuleSet.text() + "," + kRuleSet.without("id").text() + "]", "missing field `id`"},
       {R"(["s1"])", R"(invalid type: string "s1", expected struct RuleSet)"}},
      read_rule_sets);
}

// Pins the layout byte for byte: two spaces per level, one array item per line, and an empty array
// kept as [] on a single line.
TEST(RuleSetRecord, ListsAreWrittenInTheStoreLayout) {
  // write_in_object supplies the enclosing object, and each serialize call adds its own key as
  // well as the list. That is why no key() call appears here, unlike with the write_ functions for
  // single values.
  const std::string pretty = test::write_in_object(json::Layout::Pretty, [](json::JsonWriter& w) {
    serialize_process_rules(w, {});
    serialize_rule_sets(w, {kRuleSetRecord});
  });
  EXPECT_EQ(pretty,
            "{\n"
            "  \"process_rules\": [],\n"
            "  \"rule_sets\": [\n"
            "    {\n"
            "      \"id\": \"s1\",\n"
            "      \"name\": \"ads\",\n"
            "      \"url\": \"https://lists.example/ads.txt\",\n"
            "      \"behavior\": \"classical\",\n"
            "      \"target\": \"REJECT\",\n"
            "      \"enabled\": true,\n"
            "      \"interval_secs\": 86400,\n"
            "      \"payload\": [\n"
            "        \"DOMAIN,ads.example\",\n"
            "        \"DOMAIN-SUFFIX,track.example\"\n"
            "      ],\n"
            "      \"updated_at\": 1700000000,\n"
            "      \"last_error\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Takes all four lists through writing, parsing and reading in one document, and so checks that
// the keys the writers use are the ones under which the lists are found again.
TEST(RoutingRecords, StoreListsReadBackUnchanged) {
  RuleSet failed = kRuleSetRecord;
  failed.id = "s2";
  failed.behavior = RuleSetBehavior::IpCidr;
  failed.last_error = "timeout";
  // The second rule has an empty process, to see that an empty string survives the round trip.
  const std::vector<ProcessRule> process_rules = {{"r1", "curl", "DIRECT"}, {"r2", "", "Proxy"}};
  const std::vector<RuleSet> rule_sets = {kRuleSetRecord, failed};
  const std::vector<UserRule> user_rules = {
      {"u1", UserRuleKind::Domain, "a.example", "DIRECT", true},
      {"u2", UserRuleKind::IpCidr, "10.0.0.0/8", "Proxy", false}};
  // Apart from its id this group keeps the values of a default Group, so those must also be values
  // that the writer can express and the reader accepts.
  Group bare;
  bare.id = "g2";
  const std::vector<Group> groups = {kGroupRecord, bare};

  const std::string pretty = test::write_in_object(json::Layout::Pretty, [&](json::JsonWriter& w) {
    serialize_process_rules(w, process_rules);
    serialize_custom_groups(w, groups);
    serialize_user_rules(w, user_rules);
    serialize_rule_sets(w, rule_sets);
  });
  // The document is not const because the deserializers take their value by non-const reference.
  // Repeated keys are kept by this parse, so the record readers are still the ones to detect them.
  auto document = test::parse_keeping_duplicates(pretty);
  ASSERT_TRUE(document) << document.error().to_string();

  // find() is dereferenced without a check, which relies on the serializer above having written
  // exactly this key. If a list key is renamed, the lookups here must follow.
  const auto process_back = deserialize_process_rule(*document->find("process_rules"));
  ASSERT_TRUE(process_back) << process_back.error().to_string();
  EXPECT_EQ(*process_back, process_rules);
  const auto groups_back = deserialize_custom_groups(*document->find("custom_groups"));
  ASSERT_TRUE(groups_back) << groups_back.error().to_string();
  EXPECT_EQ(*groups_back, groups);
  const auto user_rules_back = deserialize_user_rules(*document->find("user_rules"));
  ASSERT_TRUE(user_rules_back) << user_rules_back.error().to_string();
  EXPECT_EQ(*user_rules_back, user_rules);
  const auto rule_sets_back = deserialize_rule_set(*document->find("rule_sets"));
  ASSERT_TRUE(rule_sets_back) << rule_sets_back.error().to_string();
  EXPECT_EQ(*rule_sets_back, rule_sets);

  // The compact form carries the same keys in the same order.
  const std::string compact =
      test::write_in_object(json::Layout::Compact, [&](json::JsonWriter& w) {
        // These calls must stand in the same order as in the pretty pass, since the two texts are
        // compared as strings.
        serialize_process_rules(w, process_rules);
        serialize_custom_groups(w, groups);
        serialize_user_rules(w, user_rules);
        serialize_rule_sets(w, rule_sets);
      });
  EXPECT_EQ(test::strip_layout(pretty), compact);
}

// The object form, the array form and the {"DOMAIN_SUFFIX":null} form of the kind must all give
// the same record.
TEST(UserRuleRecord, CompactTextAndArrayForm) {
  const UserRule rule{.id = "u1",
                      .kind = UserRuleKind::DomainSuffix,
                      .value = "example.com",
                      .target = "DIRECT",
                      .enabled = true};
  EXPECT_EQ(json::to_compact(rule, write_user_rule),
            R"({"id":"u1","kind":"DOMAIN_SUFFIX","value":"example.com","target":"DIRECT",)"
            R"("enabled":true})");
  EXPECT_EQ(read_ok(kUserRule.text(), read_user_rule_argument), rule);
  EXPECT_EQ(read_ok(kUserRule.array(), read_user_rule_argument), rule);
  EXPECT_EQ(
      read_ok(kUserRule.with("kind", R"({"DOMAIN_SUFFIX":null})").text(), read_user_rule_argument),
      rule);
  // Reading does not judge content: an IP_CIDR rule with an empty value and target is accepted.
  // Only key presence, types and enumeration texts are at stake.
  const UserRule empty =
      read_ok(R"({"id":"","kind":"IP_CIDR","value":"","target":"","enabled":false})",
              read_user_rule_argument);
  EXPECT_EQ(
      empty,
      (UserRule{
          .id = "", .kind = UserRuleKind::IpCidr, .value = "", .target = "", .enabled = false}));
}

// The kind texts are upper case, so "domain", which is a valid behavior for a rule set, is an
// unknown variant here. Of the two absent keys in the second case, id is named because it comes
// first in the record.
TEST(UserRuleRecord, ReadErrors) {
  expect_errors(
      {
          {kUserRule.without("enabled").text(), "missing field `enabled`"},
          {kUserRule.without("value").without("id").text(), "missing field `id`"},
          {kUserRule.with("kind", R"("domain")").text(),
           "unknown variant `domain`, expected one of `DOMAIN`, `DOMAIN_SUFFIX`, `IP_CIDR`"},
          {kUserRule.with("enabled", R"("true")").text(),
           R"(invalid type: string "true", expected a boolean)"},
          {kUserRule.with("enabled", "1").text(), "invalid type: integer `1`, expected a boolean"},
          {kUserRule.with("target", "null").text(), "invalid type: null, expected a string"},
          {"null", "invalid type: null, expected struct UserRule"},
          {R"(["u1","DOMAIN","a.example","DIRECT"])",
           "invalid length 4, expected struct UserRule with 5 elements"},
          {R"(["u1","DOMAIN","a.example","DIRECT",true,true])",
           "invalid length 6, expected fewer elements in array"},
      },
      read_user_rule_argument);
  // The same six-element array as above, now inside a list. The store reader stops after the fifth
  // element and complains of trailing characters instead of giving the length.
  expect_errors(
      {
          {"[" + kUserRule.text() + ",null]", "invalid type: null, expected struct UserRule"},
          {"[" + kUserRule.plus("kind", R"("DOMAIN")").text() + "]", "duplicate field `kind`"},
          {R"([["u1","DOMAIN","a.example","DIRECT",true,true]])", "trailing characters"},
      },
      read_user_rules);
}

// A change that left out filter for explicit groups, or url for select groups, would alter the
// stored text; the fixture catches the first of these.
TEST(GroupRecord, EveryFieldIsWrittenWhateverKindAndMembership) {
  EXPECT_EQ(json::to_compact(kGroupRecord, write_group), kGroupCompact);
  EXPECT_EQ(read_ok(kGroupCompact, read_group_argument), kGroupRecord);
}

TEST(GroupRecord, ObjectAndArrayFormsReadAlike) {
  EXPECT_EQ(read_ok(kGroup.text(), read_group_argument), kGroupRecord);
  EXPECT_EQ(read_ok(kGroup.array(), read_group_argument), kGroupRecord);

  // tolerance is the last field, so dropping it leaves nine values that still line up with theirs.
  // Nine is refused here although a rule set of nine is accepted, because a group has no optional
  // field at the end.
  const std::string nine = kGroup.without("tolerance").array();
  EXPECT_EQ(read_error(nine, read_group_argument),
            "invalid length 9, expected struct Group with 10 elements");

  // Uses one eleven-element text for both readers: on its own the error counts the elements, and
  // wrapped in a list it becomes "trailing characters".
  const std::string eleven = kGroup.plus("extra", "1").array();
  EXPECT_EQ(read_error(eleven, read_group_argument),
            "invalid length 11, expected fewer elements in array");
  EXPECT_EQ(read_error("[" + eleven + "]", read_groups), "trailing characters");
}

// Zeros and empty strings are kept as given and not replaced by defaults, even for a url-test
// group with no url and an interval of 0.
TEST(GroupRecord, ValuesAreReadAsTheyStand) {
  const Group zeros = read_ok(kGroup.with("interval", "0")
                                  .with("tolerance", "0")
                                  .with("members", "[]")
                                  .with("filter", R"("")")
                                  .with("url", R"("")")
                                  .with("name", R"("")")
                                  .text(),
                              read_group_argument);
  EXPECT_EQ(zeros.interval, 0u);
  EXPECT_EQ(zeros.tolerance, 0u);
  EXPECT_TRUE(zeros.members.empty());
  EXPECT_EQ(zeros.name, "");

  // The two widths differ: interval is u32 and goes up to 4294967295, while tolerance is u16 and
  // ends at 65535.
  const Group widest = read_ok(
      kGroup.with("interval", "4294967295").with("tolerance", "65535").text(), read_group_argument);
  EXPECT_EQ(widest.interval, 4294967295u);
  EXPECT_EQ(widest.tolerance, 65535u);

  EXPECT_EQ(read_ok(kGroup.with("kind", R"({"select":null})").text(), read_group_argument).kind,
            GroupKind::Select);
  EXPECT_EQ(
      read_ok(kGroup.with("membership", R"("filter")").text(), read_group_argument).membership,
      GroupMembership::Filter);
}

TEST(GroupRecord, ReadErrors) {
  auto with = [](std::string_view key, std::string value) {
    return kGroup.with(key, std::move(value)).text();
  };
  // Two variants are listed as "`a` or `b`", unlike the "one of" list for three. The object form
  // of an enumeration must have a single key, so naming both kinds is a type error rather than a
  // choice of the first.
  expect_errors(
      {
          {kGroup.without("tolerance").text(), "missing field `tolerance`"},
          {kGroup.without("profile_id").without("tolerance").text(), "missing field `profile_id`"},
          {kGroup.plus("name", R"("Auto")").text(), "duplicate field `name`"},
          {with("kind", R"("SELECT")"),
           "unknown variant `SELECT`, expected `select` or `url-test`"},
          {with("kind", R"("Select")"),
           "unknown variant `Select`, expected `select` or `url-test`"},
          {with("kind", R"({"select":1})"), "invalid type: integer `1`, expected unit"},
          {with("kind", R"({"select":null,"url-test":null})"),
           "invalid type: map, expected enum GroupKind"},
          {with("membership", R"("Filter")"),
           "unknown variant `Filter`, expected `explicit` or `filter`"},
          {with("interval", "300.0"), "invalid type: floating point `300.0`, expected u32"},
          {with("interval", "3e2"), "invalid type: floating point `300.0`, expected u32"},
          {with("interval", "-1"), "invalid value: integer `-1`, expected u32"},
          {with("interval", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
          {with("tolerance", "65536"), "invalid value: integer `65536`, expected u16"},
          {with("tolerance", "-1"), "invalid value: integer `-1`, expected u16"},
          {with("tolerance", R"("50")"), R"(invalid type: string "50", expected u16)"},
          {with("members", "null"), "invalid type: null, expected a sequence"},
          {with("members", R"(["a",1])"), "invalid type: integer `1`, expected a string"},
          {with("filter", "null"), "invalid type: null, expected a string"},
          {R"("g1")", R"(invalid type: string "g1", expected struct Group)"},
          // A bad value ahead of the end of the object wins over the keys it lacks.
          {R"({"id":"g1","interval":-1})", "invalid value: integer `-1`, expected u32"},
      },
      read_group_argument);
}

// The unknown key holds a nested object, so skipping must consume the whole value and not just one
// token.
TEST(GroupRecord, UnknownKeysAreSkippedAndDroppedOnWrite) {
  const auto groups =
      read_ok("[" + kGroup.plus("preview", R"({"nodes":[]})").text() + "]", read_groups);
  // Must be an ASSERT: front() on an empty vector would be undefined behaviour.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.front(), kGroupRecord);
  EXPECT_EQ(json::to_compact(groups.front(), write_group), kGroupCompact);
}

}  // namespace
}  // namespace korvalen::store
