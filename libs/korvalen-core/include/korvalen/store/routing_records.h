#pragma once

// Routing records of the store: process rules, rule sets, user rules and custom groups. Reading
// checks shape, types and integer widths only; every other rule belongs to the editors.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/json/json_value.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/json/record_reader.h"

namespace korvalen::store {

// Sends the traffic of one program to a policy.
struct ProcessRule {
  std::string id;
  std::string process;
  std::string target;
  bool operator==(const ProcessRule&) const = default;
};

enum class RuleSetBehavior : std::uint8_t { Domain, IpCidr, Classical };

// The cached entries of a rule set: a list that never changes once made. Copies of a record share
// the list, so a store holding millions of entries copies, and compares with its copies, at the
// cost of a pointer per set. A new list is made to change one.
class RuleSetPayload {
 public:
  RuleSetPayload() = default;
  RuleSetPayload(std::vector<std::string> entries);  // NOLINT(google-explicit-constructor)
  RuleSetPayload(std::initializer_list<std::string> entries)
      : RuleSetPayload(std::vector<std::string>(entries)) {}

  const std::vector<std::string>& entries() const { return entries_ ? *entries_ : kNone; }
  operator const std::vector<std::string>&() const { return entries(); }  // NOLINT
  std::size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }
  const std::string& operator[](std::size_t index) const { return entries()[index]; }
  const std::string& front() const { return entries().front(); }
  const std::string& back() const { return entries().back(); }
  auto begin() const { return entries().begin(); }
  auto end() const { return entries().end(); }

  // Whether `list` is this very list (not only equal to it).
  bool is(const std::weak_ptr<const std::vector<std::string>>& list) const;
  // Who holds this list, without keeping it alive.
  std::weak_ptr<const std::vector<std::string>> watch() const { return entries_; }

  bool operator==(const RuleSetPayload& other) const {
    return entries_ == other.entries_ || entries() == other.entries();
  }
  bool operator==(const std::vector<std::string>& other) const { return entries() == other; }

 private:
  static const std::vector<std::string> kNone;
  std::shared_ptr<const std::vector<std::string>> entries_;
};

// A downloaded list of domains, networks or rule lines, cached in the store.
struct RuleSet {
  std::string id;
  std::string name;
  std::string url;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::string target;
  bool enabled = false;
  std::uint32_t interval_secs = 0;
  RuleSetPayload payload;
  std::uint64_t updated_at = 0;           // Unix seconds of the last successful download
  std::optional<std::string> last_error;  // written as null when absent
  bool operator==(const RuleSet&) const = default;
};

enum class UserRuleKind : std::uint8_t { Domain, DomainSuffix, IpCidr };

// Sends one domain, domain suffix or network to a policy, ahead of the profile's own rules.
struct UserRule {
  std::string id;
  UserRuleKind kind = UserRuleKind::Domain;
  std::string value;
  std::string target;
  bool enabled = false;
  bool operator==(const UserRule&) const = default;
};

enum class GroupKind : std::uint8_t { Select, UrlTest };
enum class GroupMembership : std::uint8_t { Explicit, Filter };

// A custom proxy group built from the nodes of one source profile.
struct Group {
  std::string id;
  std::string profile_id;
  std::string name;
  GroupKind kind = GroupKind::Select;
  GroupMembership membership = GroupMembership::Explicit;
  std::vector<std::string> members;
  std::string filter;
  std::string url;
  std::uint32_t interval = 0;   // seconds
  std::uint16_t tolerance = 0;  // milliseconds
  bool operator==(const Group&) const = default;
};

std::string_view rule_set_behavior_text(RuleSetBehavior behavior);
std::string_view user_rule_kind_text(UserRuleKind kind);
std::string_view group_kind_text(GroupKind kind);
std::string_view group_membership_text(GroupMembership membership);

Result<RuleSetBehavior, json::JsonError> deserialize_rule_set_behavior(json::Value& value);

// The lists under "process_rules", "rule_sets", "user_rules" and "custom_groups".
Result<std::vector<ProcessRule>, json::JsonError> deserialize_process_rule(
    json::Value& value, json::Source source = json::Source::Text);
Result<std::vector<RuleSet>, json::JsonError> deserialize_rule_set(
    json::Value& value, json::Source source = json::Source::Text);
Result<std::vector<UserRule>, json::JsonError> deserialize_user_rules(
    json::Value& value, json::Source source = json::Source::Text);
Result<std::vector<Group>, json::JsonError> deserialize_custom_groups(
    json::Value& value, json::Source source = json::Source::Text);

// One record from a command's parsed arguments.
Result<UserRule, json::JsonError> deserialize_user_rule(
    json::Value& value, json::Source source = json::Source::Argument);
Result<Group, json::JsonError> deserialize_group(json::Value& value,
                                                 json::Source source = json::Source::Argument);

void write_process_rule(json::JsonWriter& writer, const ProcessRule& rule);
void write_rule_set(json::JsonWriter& writer, const RuleSet& rule_set);
void write_user_rule(json::JsonWriter& writer, const UserRule& rule);
void write_group(json::JsonWriter& writer, const Group& group);

// Each writes its key and the list, inside an object the caller opened.
void serialize_process_rules(json::JsonWriter& writer, const std::vector<ProcessRule>& rules);
void serialize_rule_sets(json::JsonWriter& writer, const std::vector<RuleSet>& rule_sets);
void serialize_user_rules(json::JsonWriter& writer, const std::vector<UserRule>& rules);
void serialize_custom_groups(json::JsonWriter& writer, const std::vector<Group>& groups);

}  // namespace korvalen::store
