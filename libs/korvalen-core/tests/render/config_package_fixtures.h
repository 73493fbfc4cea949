/*
 * Builds profiles, overrides, process rules and rule sets with working defaults, and joins one of
 * each into a payload whose references all resolve. Callers pass ids and names, and change single
 * fields on the returned value.
 */
#pragma once

// A small, consistent package payload that the package tests change one field at a time.

#include <string>

#include "korvalen/render/config_package.h"

namespace korvalen::render::testing {

// The group name Proxy is the default target of process_rule and rule_set below, so renaming it
// here leaves their targets pointing at nothing.
inline constexpr const char* kProfileContent =
    "proxies:\n  - {name: node-a, type: socks5, server: 127.0.0.1, port: 1080}\n"
    "proxy-groups:\n  - {name: Proxy, type: select, proxies: [node-a]}\n";

inline store::Profile profile(std::string id, std::string name = "Profile") {
  store::Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.content = kProfileContent;
  return p;
}

inline store::OverrideDef merge_override(std::string id, std::string name = "Override") {
  // Initialised by position: the values must keep the order of OverrideDef's fields.
  return store::OverrideDef{std::move(id), std::move(name), store::OverrideKind::Merge,
                            true,          "mode: rule\n",  std::nullopt};
}

inline store::ProcessRule process_rule(std::string id, std::string process,
                                       std::string target = "Proxy") {
  return store::ProcessRule{std::move(id), std::move(process), std::move(target)};
}

inline store::RuleSet rule_set(std::string id, std::string name, std::string target = "Proxy") {
  store::RuleSet r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.url = "https://rules.example.test/list.txt";
  r.behavior = store::RuleSetBehavior::Domain;
  r.target = std::move(target);
  r.enabled = true;
  r.interval_secs = 86'400;
  r.payload = {"example.test"};
  return r;
}

// The ids must agree: the profile lists override o1, which is the one in overrides, and
// active_profile names p1, the only profile. Changing one side alone leaves a dangling reference.
inline ConfigPayload valid_payload() {
  ConfigPayload payload;
  payload.profiles = {profile("p1")};
  payload.profiles[0].override_ids = {"o1"};
  payload.overrides = {merge_override("o1")};
  payload.active_profile = "p1";
  payload.process_rules = {process_rule("pr-1", "browser.bin")};
  payload.rule_sets = {rule_set("rs-1", "Ads")};
  return payload;
}

}  // namespace korvalen::render::testing
