#include "korvalen/rules/checked_payloads.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace korvalen::rules {

using store::RuleSetBehavior;
using YamlItems = yaml::SplicedLists::List;

namespace {

// The checked lists of the rule sets rendered last, by rule-set id. Never destroyed, so that a
// render still running while the process exits finds it intact.
struct Kept {
  struct Entry {
    std::shared_ptr<const CheckedPayload> checked;
    store::RuleSetBehavior behavior = store::RuleSetBehavior::Domain;
    // The store's list it was last found to hold: while that very list is in the store, the
    // entries need no comparing (a list never changes once made).
    std::weak_ptr<const std::vector<std::string>> list;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> by_id;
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

std::shared_ptr<YamlItems> empty_yaml_items(std::size_t count, std::size_t bytes) {
  auto items = std::make_shared<YamlItems>();
  items->items.reserve(bytes + count * 5);
  items->ends.reserve(count);
  return items;
}

std::shared_ptr<HeadlessRuleList> empty_headless_rules(std::size_t count, std::size_t bytes) {
  auto rules = std::make_shared<HeadlessRuleList>();
  rules->reserve(count, bytes + count * 4);
  return rules;
}

// Whether `quoted`, a text in single quotes with each quote inside doubled, stands for `entry`.
bool single_quoted_holds(std::string_view quoted, std::string_view entry) {
  if (quoted.size() < 2 || quoted.back() != '\'') return false;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.size() == entry.size() && inner.find('\'') == std::string_view::npos) {
    return inner == entry;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < inner.size(); ++i, ++at) {
    if (at == entry.size() || inner[i] != entry[at]) return false;
    if (inner[i] == '\'' && (++i == inner.size() || inner[i] != '\'')) return false;
  }
  return at == entry.size();
}

// Whether `item`, one item of YAML items ("- text\n"), is the item of `entry`. The writer
// writes a text plain, in single quotes or in double quotes, and the first character tells
// which: a plain text never begins with a quote.
bool item_holds(std::string_view item, std::string_view entry) {
  if (item.size() < 4) return false;
  const std::string_view text = item.substr(2, item.size() - 3);
  if (text.front() == '\'') return single_quoted_holds(text, entry);
  if (text.front() == '"') {
    YamlItems one;
    one.append(entry);
    return !one.error && one.items == item;
  }
  return text == entry;
}

bool items_hold(const YamlItems& items, const std::vector<std::string>& entries) {
  if (items.error || items.ends.size() != entries.size()) return false;
  const std::string_view all = items.items;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!item_holds(all.substr(begin, items.ends[i] - begin), entries[i])) return false;
    begin = items.ends[i];
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<const CheckedPayload>, std::string> CheckedPayload::check(
    RuleSetBehavior behavior, const std::vector<std::string>& entries, Form form) {
  const std::size_t bytes = total_bytes(entries);
  std::shared_ptr<CheckedPayload> payload(new CheckedPayload);
  payload->behavior_ = behavior;
  payload->count_ = entries.size();
  std::shared_ptr<YamlItems> items;
  std::shared_ptr<HeadlessRuleList> rules;
  // The YAML items are what later uses are compared with; without them, a copy of the entries.
  const bool copied = form != Form::YamlItems;
  if (form == Form::YamlItems) items = empty_yaml_items(entries.size(), bytes);
  if (form == Form::HeadlessRules) rules = empty_headless_rules(entries.size(), bytes);
  if (copied) {
    payload->entries_.reserve(bytes);
    payload->ends_.reserve(entries.size());
  }
  // One pass over the entries, each read once while it is at hand: checked (converting it
  // checks it too), and put in the wanted form or copied.
  for (const std::string& entry : entries) {
    if (rules) {
      KV_TRY_VOID(rules->add(behavior, entry));
    } else {
      KV_TRY_VOID(check_rule_set_entry(behavior, entry));
      if (items) items->append(entry);
    }
    if (copied) {
      payload->entries_ += entry;
      payload->ends_.push_back(payload->entries_.size());
    }
  }
  payload->yaml_items_ = std::move(items);
  payload->headless_rules_ = std::move(rules);
  return std::shared_ptr<const CheckedPayload>(std::move(payload));
}

bool CheckedPayload::holds(RuleSetBehavior behavior,
                           const std::vector<std::string>& entries) const {
  if (behavior != behavior_ || entries.size() != count_) return false;
  if (const std::shared_ptr<const YamlItems> items = yaml_items()) {
    return items_hold(*items, entries);
  }
  // Made without YAML items: the copy of the entries is there.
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

void CheckedPayload::make(Form form, const std::vector<std::string>& entries) const {
  const std::lock_guard lock(forms_mutex_);
  if (form == Form::YamlItems && !yaml_items_) {
    auto items = empty_yaml_items(entries.size(), total_bytes(entries));
    for (const std::string& entry : entries) items->append(entry);
    yaml_items_ = std::move(items);
  } else if (form == Form::HeadlessRules && !headless_rules_) {
    auto rules = empty_headless_rules(entries.size(), total_bytes(entries));
    // The entries passed the check, so every one converts.
    for (const std::string& entry : entries) (void)rules->add(behavior_, entry);
    headless_rules_ = std::move(rules);
  }
}

std::shared_ptr<const YamlItems> CheckedPayload::yaml_items() const {
  const std::lock_guard lock(forms_mutex_);
  return yaml_items_;
}

std::shared_ptr<const HeadlessRuleList> CheckedPayload::headless_rules() const {
  const std::lock_guard lock(forms_mutex_);
  return headless_rules_;
}

Result<std::shared_ptr<const CheckedPayload>, std::string> checked_payload(
    const store::RuleSet& rule_set, CheckedPayload::Form form) {
  Kept& memo = kept();
  Kept::Entry found;
  {
    const std::lock_guard lock(memo.mutex);
    if (const auto at = memo.by_id.find(rule_set.id); at != memo.by_id.end()) found = at->second;
  }
  if (found.checked && found.behavior == rule_set.behavior && rule_set.payload.is(found.list)) {
    found.checked->make(form, rule_set.payload);
    return found.checked;
  }
  // Compared outside the lock: what is compared with never changes once made.
  if (found.checked && found.checked->holds(rule_set.behavior, rule_set.payload)) {
    found.checked->make(form, rule_set.payload);
    const std::lock_guard lock(memo.mutex);
    if (const auto at = memo.by_id.find(rule_set.id);
        at != memo.by_id.end() && at->second.checked == found.checked) {
      at->second.behavior = rule_set.behavior;
      at->second.list = rule_set.payload.watch();
    }
    return found.checked;
  }
  auto checked = KV_TRY(CheckedPayload::check(rule_set.behavior, rule_set.payload, form));
  const std::lock_guard lock(memo.mutex);
  memo.by_id[rule_set.id] = Kept::Entry{checked, rule_set.behavior, rule_set.payload.watch()};
  return checked;
}

void keep_checked_payloads(const std::vector<store::RuleSet>& rule_sets) {
  std::unordered_set<std::string_view> ids;
  for (const store::RuleSet& rule_set : rule_sets) ids.insert(rule_set.id);
  // Freed after the lock is let go.
  std::vector<Kept::Entry> dropped;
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
