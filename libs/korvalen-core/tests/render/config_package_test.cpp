/*
 * Covers the life of a config package payload: reading it from JSON, stripping state that belongs
 * to one machine, validating it and naming the errors. The validation test is table-driven: each
 * case changes a fresh copy of a valid fixture and states the expected error, or none. Since
 * validation reports a single error, the cases with two faults fix the order of its checks. The
 * small builders produce rules, rule sets and names of an exact count for the limits.
 */
#include "korvalen/render/config_package.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_package_fixtures.h"
#include "korvalen/json/json_reader.h"

namespace korvalen::render {
namespace {

using namespace testing;

// Text that is not JSON and JSON that is not a payload both end in a JsonError, so a caller sees
// one failed result whichever stage refused.
Result<ConfigPayload, json::JsonError> read_payload(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return unexpected(value.error());
  return deserialize_config_payload(*value);
}

TEST(ConfigPayloadReading, ReadsTheStoreFormsOfTheRecords) {
  // The unknown key "extra" is ignored and a null active_profile reads as no profile. The
  // process_rules key is absent and gives an empty list, whereas a missing overrides key is
  // refused by the next test.
  const auto payload = read_payload(R"({"profiles":[{"id":"p","name":"P","kind":"local"}],
      "overrides":[], "active_profile":null, "extra":1,
      "rule_sets":[{"id":"r","name":"R","url":"u","behavior":"domain","target":"DIRECT",
                    "enabled":true,"interval_secs":300,"payload":["a.test"],"updated_at":5,
                    "last_error":"e"}]})");
  ASSERT_TRUE(payload) << payload.error().to_string();
  ASSERT_EQ(payload->profiles.size(), 1u);
  EXPECT_EQ(payload->profiles[0].id, "p");
  EXPECT_FALSE(payload->active_profile);
  EXPECT_TRUE(payload->process_rules.empty());
  ASSERT_EQ(payload->rule_sets.size(), 1u);
  EXPECT_EQ(payload->rule_sets[0].last_error, "e");
}

TEST(ConfigPayloadReading, Refusals) {
  for (const char* text : {
           R"({"profiles":[]})",                                    // overrides missing
           R"({"profiles":[],"overrides":[],"overrides":[]})",      // a key twice
           R"({"profiles":[{"id":"p"}],"overrides":[]})",           // a record that fails
           R"({"profiles":[],"overrides":[],"active_profile":1})",  // not a text
           R"([[],[]])",                                            // not an object
       }) {
    EXPECT_FALSE(read_payload(text)) << text;
  }
}

// The fixture is first filled with runtime values, so a field found empty afterwards was cleared
// by the call and not empty from the start.
TEST(ConfigPayloadStripping, ClearsOnlyMachineState) {
  ConfigPayload payload = valid_payload();
  payload.rule_sets[0].last_error = "timed out";
  payload.rule_sets[0].updated_at = 1'700'000'000;
  payload.profiles[0].last_update = store::UpdateOutcome{true, std::nullopt, std::nullopt, 5};
  payload.profiles[0].last_updated = 5;
  payload.profiles[0].traffic = store::TrafficInfo{1, 2, 3, 4};
  payload.overrides[0].last_error = "failed";
  strip_runtime_state(payload);
  EXPECT_FALSE(payload.rule_sets[0].last_error);
  EXPECT_EQ(payload.rule_sets[0].updated_at, 0u);
  // The cached entries have to survive: validation refuses the fixture's rule set once its payload
  // is empty, so clearing them here would make the exported package unusable.
  EXPECT_EQ(payload.rule_sets[0].payload, std::vector<std::string>{"example.test"});
  EXPECT_FALSE(payload.profiles[0].last_update);
  // The names differ by one letter: last_update, the outcome of an update, is cleared, while
  // last_updated and the traffic figures stay.
  EXPECT_EQ(payload.profiles[0].last_updated, 5u);
  EXPECT_TRUE(payload.profiles[0].traffic);
  EXPECT_FALSE(payload.overrides[0].last_error);
}

TEST(PackageErrorCodes, OneCodePerKind) {
  const std::vector<std::pair<PackageError, std::string>> codes = {
      {PackageError::Size, "pkg.errorSize"},
      {PackageError::Format, "pkg.errorFormat"},
      {PackageError::Version, "pkg.errorVersion"},
      {PackageError::Schema, "pkg.errorSchema"},
      {PackageError::Empty, "pkg.errorEmpty"},
      {PackageError::Profiles, "pkg.errorProfiles"},
      {PackageError::Overrides, "pkg.errorOverrides"},
      {PackageError::Selection, "pkg.errorSelection"},
      {PackageError::Bindings, "pkg.errorBindings"},
      {PackageError::SharedOverride, "pkg.errorSharedOverride"},
      {PackageError::Policies, "pkg.errorPolicies"},
  };
  for (const auto& [error, code] : codes) {
    // The sink starts with text, so the comparison also proves that the code is appended and does
    // not overwrite what the caller has already written.
    std::string sink = "code=";
    package_error_code(error, sink);
    EXPECT_EQ(sink, "code=" + code);
  }
}

struct ValidationCase {
  const char* what;
  // Edits a valid payload in place. std::function lets lambdas, each of its own type, share one
  // vector.
  std::function<void(ConfigPayload&)> change;
  std::optional<PackageError> expected;  // nothing: valid
};

// Ids and process names are all distinct (r0 with p0.bin, r1 with p1.bin), because a repeat of
// either is itself a Policies error. The list of 513 can then fail through its length alone.
std::vector<store::ProcessRule> process_rules(std::size_t count) {
  std::vector<store::ProcessRule> rules;
  for (std::size_t i = 0; i < count; ++i) {
    rules.push_back(process_rule("r" + std::to_string(i), "p" + std::to_string(i) + ".bin"));
  }
  return rules;
}

// Ids and names both carry the index, since a repeated rule-set name is refused too and would hide
// the count limit.
std::vector<store::RuleSet> rule_sets(std::size_t count) {
  std::vector<store::RuleSet> sets;
  for (std::size_t i = 0; i < count; ++i) {
    sets.push_back(rule_set("s" + std::to_string(i), "Set " + std::to_string(i)));
  }
  return sets;
}

// The character takes three bytes in UTF-8. The accepted name of 80 characters is therefore 240
// bytes long, which shows that the limit of 80 is not counted in bytes.
std::string chinese_chars(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "规";
  return text;
}

// The order the cases fix: an empty package is reported before a bad selection, and policies
// before overrides. Profiles are then taken one at a time, content before bindings. Changing that
// order changes which error the user is shown.
TEST(ConfigPackageValidation, ChecksInOrder) {
  using enum PackageError;
  const std::vector<ValidationCase> cases = {
      {"the fixture", [](ConfigPayload&) {}, std::nullopt},
      {"only an active profile",
       [](ConfigPayload& p) {
         // The id of an active profile is not content by itself. The id also names a profile the
         // package lacks, yet the result is Empty and not Selection.
         p = ConfigPayload{{}, {}, "p1", {}, {}};
       },
       Empty},
      {"512 process rules", [](ConfigPayload& p) { p.process_rules = process_rules(512); },
       std::nullopt},
      {"513 process rules", [](ConfigPayload& p) { p.process_rules = process_rules(513); },
       Policies},
      {"32 rule sets", [](ConfigPayload& p) { p.rule_sets = rule_sets(32); }, std::nullopt},
      {"33 rule sets", [](ConfigPayload& p) { p.rule_sets = rule_sets(33); }, Policies},
      {"id of 128 letters", [](ConfigPayload& p) { p.process_rules[0].id = std::string(128, 'a'); },
       std::nullopt},
      {"id of 129 bytes", [](ConfigPayload& p) { p.process_rules[0].id = std::string(129, 'a'); },
       Policies},
      {"id with a dot", [](ConfigPayload& p) { p.process_rules[0].id = "a.b"; }, Policies},
      {"id with a space", [](ConfigPayload& p) { p.process_rules[0].id = "a b"; }, Policies},
      {"repeated process rule id",
       [](ConfigPayload& p) { p.process_rules.push_back(process_rule("pr-1", "other.bin")); },
       Policies},
      {"same process, other id",
       [](ConfigPayload& p) { p.process_rules.push_back(process_rule("pr-2", "browser.bin")); },
       Policies},
      {"process differing in case",
       [](ConfigPayload& p) { p.process_rules.push_back(process_rule("pr-2", "Browser.bin")); },
       std::nullopt},
      {"process with a comma", [](ConfigPayload& p) { p.process_rules[0].process = "a,b"; },
       Policies},
      {"blank target", [](ConfigPayload& p) { p.process_rules[0].target = " \u3000"; }, Policies},
      {"target of 257 bytes",
       [](ConfigPayload& p) { p.process_rules[0].target = std::string(257, 't'); }, Policies},
      {"target with a control character",
       [](ConfigPayload& p) { p.rule_sets[0].target = "Proxy\u0085"; }, Policies},
      {"interval 299", [](ConfigPayload& p) { p.rule_sets[0].interval_secs = 299; }, Policies},
      {"interval 300", [](ConfigPayload& p) { p.rule_sets[0].interval_secs = 300; }, std::nullopt},
      {"interval 604800", [](ConfigPayload& p) { p.rule_sets[0].interval_secs = 604'800; },
       std::nullopt},
      {"interval 604801", [](ConfigPayload& p) { p.rule_sets[0].interval_secs = 604'801; },
       Policies},
      {"name of 80 Chinese characters",
       [](ConfigPayload& p) { p.rule_sets[0].name = chinese_chars(80); }, std::nullopt},
      {"name of 81 characters", [](ConfigPayload& p) { p.rule_sets[0].name = chinese_chars(81); },
       Policies},
      {"name with a comma", [](ConfigPayload& p) { p.rule_sets[0].name = "Ads, trackers"; },
       std::nullopt},
      {"name with a tab", [](ConfigPayload& p) { p.rule_sets[0].name = "Ads\ttrackers"; },
       Policies},
      {"repeated rule-set name",
       [](ConfigPayload& p) { p.rule_sets.push_back(rule_set("rs-2", "Ads")); }, Policies},
      {"URL with credentials",
       [](ConfigPayload& p) { p.rule_sets[0].url = "https://u:p@rules.example.test/"; }, Policies},
      {"empty cached payload", [](ConfigPayload& p) { p.rule_sets[0].payload = {}; }, Policies},
      {"entry of another behaviour",
       [](ConfigPayload& p) { p.rule_sets[0].payload = {"10.0.0.0/8"}; }, Policies},
      {"disabled merge override with a list",
       [](ConfigPayload& p) {
         // The same list content is an error in the next case, where the override stays enabled:
         // the mapping rule is not applied to a disabled merge override.
         p.overrides[0].enabled = false;
         p.overrides[0].content = "- a\n";
       },
       std::nullopt},
      {"enabled merge override with a list",
       [](ConfigPayload& p) { p.overrides[0].content = "- a\n"; }, Overrides},
      {"script override with any text",
       [](ConfigPayload& p) {
         // Script text is not held to the merge rule that the top level must be a mapping, so the
         // list passes although the override is enabled.
         p.overrides[0].kind = store::OverrideKind::Script;
         p.overrides[0].content = "- a\n";
       },
       std::nullopt},
      {"blank override name", [](ConfigPayload& p) { p.overrides[0].name = " "; }, Overrides},
      {"repeated override id",
       [](ConfigPayload& p) { p.overrides.push_back(merge_override("o1", "Second")); }, Overrides},
      {"override problem before a policy problem",
       [](ConfigPayload& p) {
         // Both faults are present and the policy error is the one returned, so policies are
         // checked before overrides.
         p.overrides[0].name = "";
         p.rule_sets[0].interval_secs = 1;
       },
       Policies},
      {"profile content that lists no nodes",
       [](ConfigPayload& p) { p.profiles[0].content = "mode: rule\n"; }, Profiles},
      {"repeated profile id", [](ConfigPayload& p) { p.profiles.push_back(profile("p1")); },
       Profiles},
      {"binding of an override the package lacks",
       [](ConfigPayload& p) { p.profiles[0].override_ids = {"store-only"}; }, Bindings},
      {"an override bound twice by one profile",
       [](ConfigPayload& p) {
         // A repeat within one profile's list is refused. Two profiles that share the override, as
         // in the next case, are fine.
         p.profiles[0].override_ids = {"o1", "o1"};
       },
       Bindings},
      {"two profiles binding one override",
       [](ConfigPayload& p) {
         p.profiles.push_back(profile("p2"));
         p.profiles[1].override_ids = {"o1"};
       },
       std::nullopt},
      {"invalid content and a bad binding in one profile",
       [](ConfigPayload& p) {
         // One profile has both faults, and its content is judged before its bindings.
         p.profiles[0].content = "{";
         p.profiles[0].override_ids = {"missing"};
       },
       Profiles},
      {"a bad binding before invalid content",
       [](ConfigPayload& p) {
         // The first profile fails on its binding before the second one's content is looked at.
         // Checking all contents first and all bindings afterwards would return Profiles here.
         p.profiles[0].override_ids = {"missing"};
         p.profiles.push_back(profile("p2"));
         p.profiles[1].content = "{";
       },
       Bindings},
      {"active profile not in the package", [](ConfigPayload& p) { p.active_profile = "p9"; },
       Selection},
      {"no profiles, active set",
       [](ConfigPayload& p) {
         // The overrides, rules and rule sets remain, so the package is not empty and the check
         // reaches the selection, which must name a profile inside the package.
         p.profiles.clear();
         p.active_profile = "p1";
       },
       Selection},
      {"no active profile", [](ConfigPayload& p) { p.active_profile.reset(); }, std::nullopt},
  };
  for (const ValidationCase& c : cases) {
    // A fresh copy per case keeps one case's change from leaking into the next.
    ConfigPayload payload = valid_payload();
    c.change(payload);
    const auto result = validate_config_package(payload);
    if (!c.expected) {
      // GoogleTest evaluates the streamed text just when the expectation fails, so error() is not
      // read from a successful result.
      EXPECT_TRUE(result) << c.what << ": " << package_error_code(result.error());
    } else {
      // Has to be fatal, because the next line reads error(), which a successful result does not
      // hold. It ends the whole test, so later cases do not run after it.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(package_error_code(result.error()), package_error_code(*c.expected)) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvalen::render
