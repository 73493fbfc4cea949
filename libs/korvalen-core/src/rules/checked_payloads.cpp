#include "korvalen/rules/checked_payloads.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace korvalen::rules {

using store::RuleSetBehavior;

namespace {

// The checked lists of the rule sets rendered last, by rule-set id. Never destroyed, so that a
// render still running while the process exits finds it intact.
struct Kept {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const CheckedPayload>> by_id;
};

Kept& kept() {
  static Kept* const instance = new Kept;
  return *instance;
}

std::size_t total_bytes(const std::vector<std::string>& entries) {
  std::size_t bytes = 0;
  for (const std::string& entry : entries) bytes += entry.size();
  return bytes;
}

// The YAML items of entries that were checked: they are ASCII or whole UTF-8, so the writer
// takes every one of them; it keeps its own error otherwise.
template <typename Entries>
std::shared_ptr<const yaml::SplicedLists::List> make_yaml_items(const Entries& entries,
                                                                std::size_t bytes) {
  auto list = std::make_shared<yaml::SplicedLists::List>();
  list->items.reserve(bytes + entries.size() * 5);
  list->ends.reserve(entries.size());
  for (const auto& entry : entries) list->append(entry);
  return list;
}

}  // namespace

Result<std::shared_ptr<const CheckedPayload>, std::string> CheckedPayload::check(
    RuleSetBehavior behavior, const std::vector<std::string>& entries, Form form) {
  const std::size_t bytes = total_bytes(entries);
  std::shared_ptr<CheckedPayload> payload(new CheckedPayload);
  payload->behavior_ = behavior;
  payload->entries_.reserve(bytes);
  payload->ends_.reserve(entries.size());
  std::shared_ptr<yaml::SplicedLists::List> items;
  std::shared_ptr<HeadlessRuleList> rules;
  if (form == Form::YamlItems) {
    items = std::make_shared<yaml::SplicedLists::List>();
    items->items.reserve(bytes + entries.size() * 5);
    items->ends.reserve(entries.size());
  } else if (form == Form::HeadlessRules) {
    rules = std::make_shared<HeadlessRuleList>();
    rules->reserve(entries.size(), bytes + entries.size() * 4);
  }
  // One pass over the entries, each read once while it is at hand: checked (converting it
  // checks it too), put in the wanted form and copied.
  for (const std::string& entry : entries) {
    if (rules) {
      KV_TRY_VOID(rules->add(behavior, entry));
    } else {
      KV_TRY_VOID(check_rule_set_entry(behavior, entry));
      if (items) items->append(entry);
    }
    payload->entries_ += entry;
    payload->ends_.push_back(payload->entries_.size());
  }
  payload->yaml_items_ = std::move(items);
  payload->headless_rules_ = std::move(rules);
  return std::shared_ptr<const CheckedPayload>(std::move(payload));
}

bool CheckedPayload::holds(RuleSetBehavior behavior,
                           const std::vector<std::string>& entries) const {
  if (behavior != behavior_ || entries.size() != ends_.size()) return false;
  const char* kept = entries_.data();
  std::size_t begin = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (entry.size() != ends_[i] - begin) return false;
    if (std::memcmp(entry.data(), kept + begin, entry.size()) != 0) return false;
    begin = ends_[i];
  }
  return true;
}

std::string_view CheckedPayload::entry(std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(entries_).substr(begin, ends_[index] - begin);
}

std::shared_ptr<const yaml::SplicedLists::List> CheckedPayload::yaml_items() const {
  const std::lock_guard lock(forms_mutex_);
  if (!yaml_items_) {
    std::vector<std::string_view> entries(ends_.size());
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = entry(i);
    yaml_items_ = make_yaml_items(entries, entries_.size());
  }
  return yaml_items_;
}

std::shared_ptr<const HeadlessRuleList> CheckedPayload::headless_rules() const {
  const std::lock_guard lock(forms_mutex_);
  if (!headless_rules_) {
    auto rules = std::make_shared<HeadlessRuleList>();
    rules->reserve(ends_.size(), entries_.size() + ends_.size() * 4);
    // Every entry passed the check, so every one converts.
    for (std::size_t i = 0; i < ends_.size(); ++i) (void)rules->add(behavior_, entry(i));
    headless_rules_ = std::move(rules);
  }
  return headless_rules_;
}

Result<std::shared_ptr<const CheckedPayload>, std::string> checked_payload(
    const store::RuleSet& rule_set, CheckedPayload::Form form) {
  std::shared_ptr<const CheckedPayload> found;
  {
    Kept& memo = kept();
    const std::lock_guard lock(memo.mutex);
    if (const auto at = memo.by_id.find(rule_set.id); at != memo.by_id.end()) found = at->second;
  }
  // Compared outside the lock: the kept list never changes.
  if (found && found->holds(rule_set.behavior, rule_set.payload)) return found;
  auto checked = KV_TRY(CheckedPayload::check(rule_set.behavior, rule_set.payload, form));
  Kept& memo = kept();
  const std::lock_guard lock(memo.mutex);
  memo.by_id[rule_set.id] = checked;
  return checked;
}

void keep_checked_payloads(const std::vector<store::RuleSet>& rule_sets) {
  std::unordered_set<std::string_view> ids;
  for (const store::RuleSet& rule_set : rule_sets) ids.insert(rule_set.id);
  // Freed after the lock is let go.
  std::vector<std::shared_ptr<const CheckedPayload>> dropped;
  Kept& memo = kept();
  const std::lock_guard lock(memo.mutex);
  for (auto at = memo.by_id.begin(); at != memo.by_id.end();) {
    if (ids.contains(at->first)) {
      ++at;
      continue;
    }
    dropped.push_back(std::move(at->second));
    at = memo.by_id.erase(at);
  }
}

}  // namespace korvalen::rules
