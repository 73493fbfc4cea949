/*
 * Checks what importing a config package would do to a store, without performing the import. The
 * package and the store both start from the shared fixture payload, and store_with turns a payload
 * into a store, so a test states just the differences it needs. The tests build a preview from the
 * pair and compare its counts, selection flag and refusal. The outbound-name list and the policy
 * check are tested on configuration text, because they decide which rule targets count as known.
 */
#include "korvalen/render/config_package_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_package_fixtures.h"
#include "korvalen/render/target_names.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {
namespace {

using namespace testing;

// Takes the payload by value, so a test can go on editing its own copy and build another store
// from it. Settings outside the five payload parts keep the defaults.
store::StoreSchema store_with(ConfigPayload payload) {
  store::StoreSchema store = store::default_store();
  store.profiles = std::move(payload.profiles);
  store.overrides = std::move(payload.overrides);
  store.active_profile = std::move(payload.active_profile);
  store.process_rules = std::move(payload.process_rules);
  store.rule_sets = std::move(payload.rule_sets);
  return store;
}

TEST(OutboundNames, Lists) {
  struct Case {
    std::string config;
    std::vector<std::string> expected;
  };
  // The built-in policies lead, then groups, then proxies. An entry without a text name (the
  // number 1, the bare x) is skipped, and so is an outbounds section that is a mapping instead of
  // a list.
  const std::vector<Case> cases = {
      {"[1, 2]", {"DIRECT", "REJECT"}},
      {"mode: rule", {"DIRECT", "REJECT"}},
      {"proxies: [{name: a}, {name: 1}, x]\nproxy-groups: [{name: G}]\noutbounds: {tag: t}",
       {"DIRECT", "REJECT", "G", "a"}},
      {R"({"outbounds":[{"tag":"out"},{"type":"direct"}]})", {"DIRECT", "REJECT", "out"}},
      // A group and a proxy of one name are one policy, listed at the group's place.
      {"proxies: [{name: HK}, {name: DIRECT}, {name: JP}]\nproxy-groups: [{name: JP}, {name: HK}]",
       {"DIRECT", "REJECT", "JP", "HK"}},
  };
  for (const Case& c : cases) {
    const auto document = yaml::read_yaml_sorted(c.config);
    ASSERT_TRUE(document);
    EXPECT_EQ(collect_outbound_names(*document), c.expected) << c.config;
  }
}

TEST(PackagePreview, ReimportingTheSameStoreChangesNothing) {
  // One payload serves as package and store, so each id is found again and counts as replaced, not
  // added. Comparing the whole report also pins the fields left at their defaults.
  const ConfigPayload payload = valid_payload();
  const auto report = build_package_preview(payload, store_with(payload));
  ASSERT_TRUE(report);
  PackagePreviewReport expected;
  expected.replaced_profiles = 1;
  expected.replaced_overrides = 1;
  expected.selects_profile = true;
  expected.replaced_process_rules = 1;
  expected.replaced_rule_sets = 1;
  EXPECT_EQ(*report, expected);
}

TEST(PackagePreview, CountsAgainstKeptStoreItems) {
  ConfigPayload current = valid_payload();
  current.profiles.push_back(profile("p-kept", "Profile"));  // same name as the package's p1
  // Same process as the fixture's rule under another id: the package's rule counts as added and as
  // a policy conflict, not as a replacement.
  current.process_rules = {process_rule("store-rule", "browser.bin")};
  current.rule_sets = {rule_set("store-set", "Ads")};
  current.active_profile.reset();

  ConfigPayload package = valid_payload();
  package.active_profile.reset();
  package.profiles.push_back(profile("p-new", "Other"));
  package.process_rules.push_back(process_rule("pr-2", "mail.bin", "node-a"));
  package.rule_sets.push_back(rule_set("rs-2", "Unknown target", "Nowhere"));
  package.rule_sets.push_back(rule_set("rs-3", "Disabled", "Nowhere"));
  package.rule_sets.back().enabled = false;

  const auto report = build_package_preview(package, store_with(current));
  ASSERT_TRUE(report);
  PackagePreviewReport expected;
  expected.added_profiles = 1;
  expected.replaced_profiles = 1;
  expected.replaced_overrides = 1;
  // Neither package rule has its id in the store, which holds just "store-rule", so both are
  // additions. The three rule sets are additions for the same reason, the disabled one included.
  expected.added_process_rules = 2;
  expected.added_rule_sets = 3;
  expected.policy_conflicts = 2;  // browser.bin and "Ads"
  expected.same_name_items = 1;   // "Profile" kept and imported
  // No active profile anywhere: only DIRECT and REJECT are known; the disabled set is not
  // counted.
  expected.unverified_targets = 4;
  // The four unverified targets come from two process rules and two enabled rule sets.
  EXPECT_EQ(*report, expected);

  // With the package's profile active, its group and proxy names count as offered.
  package.active_profile = "p1";
  // The package's own p1 content is now consulted, so the count falls from 4 to 1. The proxy
  // node-a counts as offered here, although check_package_policies refuses a proxy as a process
  // rule's target.
  const auto active = build_package_preview(package, store_with(current));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->unverified_targets, 1u);  // only "Nowhere"
  EXPECT_TRUE(active->selects_profile);

  // Unreadable content of the store's active profile counts every non-built-in target.
  package.active_profile.reset();
  current.active_profile = "p-kept";
  // The last profile is still "p-kept", the one just made active. Its broken content does not fail
  // the preview; no names can be read from it, so the count returns to 4.
  current.profiles.back().content = "{";
  const auto unreadable = build_package_preview(package, store_with(current));
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->unverified_targets, 4u);
}

TEST(PackagePreview, RefusesReplacingAnOverrideAKeptProfileBinds) {
  ConfigPayload current = valid_payload();
  current.profiles.push_back(profile("q"));
  // The package replaces o1 while the store's q stays and is bound to it, so the import would
  // change a profile that the package does not contain.
  current.profiles.back().override_ids = {"o1"};

  ConfigPayload package = valid_payload();
  const auto refused = build_package_preview(package, store_with(current));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PackageError::SharedOverride);

  package.profiles.push_back(profile("q"));
  // With q in the package as well, the store's q is replaced instead of kept, and replacing o1 is
  // allowed.
  EXPECT_TRUE(build_package_preview(package, store_with(current)));
}

TEST(PackagePolicies, ChecksTargetsAgainstAConfiguration) {
  struct Case {
    const char* what;
    std::string config;
    std::string process_target;
    std::string rule_set_target;
    bool rule_set_enabled;
    bool accepted;
  };
  const std::string profile_config = kProfileContent;
  const std::vector<Case> cases = {
      {"group targets", profile_config, "Proxy", "Proxy", true, true},
      {"built-in targets", "proxy-groups: []", "DIRECT", "REJECT", true, true},
      {"a proxy for a rule set", profile_config, "DIRECT", "node-a", true, true},
      {"a proxy for a process rule", profile_config, "node-a", "DIRECT", true, false},
      {"an unknown process target", "proxy-groups: []", "Proxy", "DIRECT", true, false},
      {"an unknown rule-set target", "proxy-groups: []", "DIRECT", "Proxy", true, false},
      {"an unknown disabled rule-set target", "proxy-groups: []", "DIRECT", "Proxy", false, true},
      {"a sing-box outbound", R"({"outbounds":[{"tag":"out"}]})", "out", "out", true, true},
      {"an unreadable configuration", "{", "DIRECT", "DIRECT", true, false},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh fixture, so exactly these three fields differ between cases. The
    // unreadable configuration is refused even though both of its targets are built in.
    ConfigPayload payload = valid_payload();
    payload.process_rules[0].target = c.process_target;
    payload.rule_sets[0].target = c.rule_set_target;
    payload.rule_sets[0].enabled = c.rule_set_enabled;
    const auto checked = check_package_policies(payload, c.config);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error(), PackageError::Policies) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvalen::render
