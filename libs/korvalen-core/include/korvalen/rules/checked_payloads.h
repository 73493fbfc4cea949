#pragma once

// The cached entries of rule sets as the render uses them: every entry checked, and the forms the
// two writers take made from them. Checking and preparing 50,000 entries per set at every render
// would cost more than the rest of the render, so a list is checked once and kept, keyed by its
// rule set, for as long as the store holds the same entries: a use that brings the very list it
// was last found to hold takes it at once (a list never changes once made), any other list is
// compared with what was kept, byte for byte, and a list that differs in any way is checked anew.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/rules/rule_set_source.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::rules {

// Entries that all passed check_rule_set_entry for one behavior, with the forms the writers take
// made from them. Once made, what it holds never changes; a form is added, under its own lock,
// when first asked for. Renders on several threads share it, and a rendered document keeps the
// forms it uses after the store is released.
class CheckedPayload {
 public:
  // The form made on the pass that checks the entries.
  enum class Form { None, YamlItems, HeadlessRules };

  // Checks every entry in order: the first failure's text, as check_rule_set_entry gives it.
  static Result<std::shared_ptr<const CheckedPayload>, std::string> check(
      store::RuleSetBehavior behavior, const std::vector<std::string>& entries, Form form);

  // Whether these are the entries it was made from, byte for byte, read with `behavior`: they
  // are compared with the YAML items when it has them (each item stands for exactly one text),
  // otherwise with a copy of the entries it keeps.
  bool holds(store::RuleSetBehavior behavior, const std::vector<std::string>& entries) const;

  // Adds `form` when it is missing, made from `entries`, which must be entries it holds.
  void make(Form form, const std::vector<std::string>& entries) const;

  // The entries as the items of a YAML block sequence, once made.
  std::shared_ptr<const yaml::SplicedLists::List> yaml_items() const;
  // The entries as sing-box headless rules, once made.
  std::shared_ptr<const HeadlessRuleList> headless_rules() const;

 private:
  CheckedPayload() = default;

  store::RuleSetBehavior behavior_ = store::RuleSetBehavior::Domain;
  std::size_t count_ = 0;
  // Made only without YAML items: every entry, one after another, and where each ends.
  std::string entries_;
  std::vector<std::size_t> ends_;
  mutable std::mutex forms_mutex_;
  mutable std::shared_ptr<const yaml::SplicedLists::List> yaml_items_;
  mutable std::shared_ptr<const HeadlessRuleList> headless_rules_;
};

// The checked entries of `rule_set`, with `form` made: those an earlier render kept when the set
// still holds the same entries with the same behavior, otherwise checked now and kept for the
// next render. Failure: the first failing entry's text.
Result<std::shared_ptr<const CheckedPayload>, std::string> checked_payload(
    const store::RuleSet& rule_set, CheckedPayload::Form form);

// Lets go of the entries kept for rule sets whose ids are not in `rule_sets`.
void keep_checked_payloads(const std::vector<store::RuleSet>& rule_sets);

}  // namespace korvalen::rules
