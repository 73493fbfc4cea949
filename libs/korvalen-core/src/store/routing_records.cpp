/*
 * Turns routing records (process rules, rule sets, user rules and groups) into JSON and back. On
 * reading, a list function runs one record reader per array item, and that reader hands a shape
 * and references to its members to json::read_record, which relies on the read_into overloads here
 * for enums and rule set payloads. On writing, a serialize function emits a key and then an array
 * built by the matching write function. One text table per enum serves both directions, and a
 * failed read returns its error instead of a partial record.
 */
#include "korvalen/store/routing_records.h"

namespace korvalen::store {

const std::vector<std::string> RuleSetPayload::kNone;

// The moved-in list becomes a const vector under shared ownership, so its owner can stand for its
// contents in is().
RuleSetPayload::RuleSetPayload(std::vector<std::string> entries)
    : entries_(std::make_shared<const std::vector<std::string>>(std::move(entries))) {}

// When neither owner orders before the other, both pointers share one control block, so two lists
// with equal strings but separate allocations do not match. The entries_ test comes first because
// a payload with no list and an empty weak_ptr would otherwise count as the same owner.
bool RuleSetPayload::is(const std::weak_ptr<const std::vector<std::string>>& list) const {
  // Compared by owner: a watched list's owner stays allocated while it is watched, so a list made
  // after it was freed never has the same owner.
  return entries_ && !list.owner_before(entries_) && !entries_.owner_before(list);
}

using json::FieldSpec;
using json::JsonError;
using json::JsonWriter;
using json::Source;
using json::StructShape;
using json::Value;

namespace {

// Entry order must follow the enumerators, since the text functions index these tables by numeric
// value: a behavior of 1 is written as "ipcidr". Changing a text also changes which stored records
// can be read.
constexpr std::string_view kBehaviorTexts[] = {"domain", "ipcidr", "classical"};
constexpr std::string_view kUserRuleKindTexts[] = {"DOMAIN", "DOMAIN_SUFFIX", "IP_CIDR"};
constexpr std::string_view kGroupKindTexts[] = {"select", "url-test"};
constexpr std::string_view kMembershipTexts[] = {"explicit", "filter"};

// Field order must match the order of the member references passed to read_record, because nothing
// else ties a key to its member. Swapping process and target here alone would still compile and
// fill the wrong strings.
constexpr FieldSpec kProcessRuleFields[] = {{"id", true}, {"process", true}, {"target", true}};
// last_error is the only key in these four tables flagged false. write_rule_set still emits it
// each time, as null when there is no error.
constexpr FieldSpec kRuleSetFields[] = {
    {"id", true},         {"name", true},       {"url", true},           {"behavior", true},
    {"target", true},     {"enabled", true},    {"interval_secs", true}, {"payload", true},
    {"updated_at", true}, {"last_error", false}};
constexpr FieldSpec kUserRuleFields[] = {
    {"id", true}, {"kind", true}, {"value", true}, {"target", true}, {"enabled", true}};
constexpr FieldSpec kGroupFields[] = {{"id", true},       {"profile_id", true}, {"name", true},
                                      {"kind", true},     {"membership", true}, {"members", true},
                                      {"filter", true},   {"url", true},        {"interval", true},
                                      {"tolerance", true}};

constexpr StructShape kProcessRuleShape{"ProcessRule", kProcessRuleFields};
constexpr StructShape kRuleSetShape{"RuleSet", kRuleSetFields};
constexpr StructShape kUserRuleShape{"UserRule", kUserRuleFields};
constexpr StructShape kGroupShape{"Group", kGroupFields};

Result<ProcessRule, JsonError> read_process_rule(Value& value, Source source) {
  ProcessRule r;
  KV_TRY_VOID(json::read_record(value, kProcessRuleShape, source, r.id, r.process, r.target));
  return r;
}

}  // namespace

// This overload and the ones below are static rather than in the anonymous namespace so that the
// json templates can find them by argument type: that lookup searches the namespace of the type
// but skips an unnamed namespace nested in it.
static Result<void, JsonError> read_into(Value& value, RuleSetBehavior& out) {
  return json::read_enum(value, "RuleSetBehavior", kBehaviorTexts, out);
}

static Result<void, JsonError> read_into(Value& value, UserRuleKind& out) {
  return json::read_enum(value, "UserRuleKind", kUserRuleKindTexts, out);
}

static Result<void, JsonError> read_into(Value& value, GroupKind& out) {
  return json::read_enum(value, "GroupKind", kGroupKindTexts, out);
}

static Result<void, JsonError> read_into(Value& value, GroupMembership& out) {
  return json::read_enum(value, "GroupMembership", kMembershipTexts, out);
}

static Result<void, JsonError> read_into(Value& value, RuleSetPayload& out) {
  // Read into a plain vector first, so out is replaced only after the whole array has been read
  // without error.
  std::vector<std::string> entries;
  KV_TRY_VOID(json::read_into(value, entries));
  out = RuleSetPayload(std::move(entries));
  return {};
}

static Result<RuleSet, JsonError> read_rule_set(Value& value, Source source) {
  RuleSet r;
  KV_TRY_VOID(json::read_record(value, kRuleSetShape, source, r.id, r.name, r.url, r.behavior,
                                r.target, r.enabled, r.interval_secs, r.payload, r.updated_at,
                                r.last_error));
  return r;
}

// The index is unchecked, so behavior must be a declared enumerator with a text in the table. The
// same holds for the three functions below.
std::string_view rule_set_behavior_text(RuleSetBehavior behavior) {
  return kBehaviorTexts[static_cast<std::size_t>(behavior)];
}
std::string_view user_rule_kind_text(UserRuleKind kind) {
  return kUserRuleKindTexts[static_cast<std::size_t>(kind)];
}
std::string_view group_kind_text(GroupKind kind) {
  return kGroupKindTexts[static_cast<std::size_t>(kind)];
}
std::string_view group_membership_text(GroupMembership membership) {
  return kMembershipTexts[static_cast<std::size_t>(membership)];
}

Result<RuleSetBehavior, JsonError> deserialize_rule_set_behavior(Value& value) {
  // The {} gives a defined starting value, which does not reach the caller on failure because the
  // error is returned instead.
  RuleSetBehavior behavior{};
  KV_TRY_VOID(read_into(value, behavior));
  return behavior;
}

// Despite the singular name this reads a whole array, as deserialize_rule_set does, while
// deserialize_user_rule and deserialize_group read one record each. The same source is passed on
// for each item.
Result<std::vector<ProcessRule>, JsonError> deserialize_process_rule(Value& value, Source source) {
  return json::read_list<ProcessRule>(value,
                                      [&](Value& item) { return read_process_rule(item, source); });
}

Result<std::vector<RuleSet>, JsonError> deserialize_rule_set(Value& value, Source source) {
  return json::read_list<RuleSet>(value, [&](Value& item) { return read_rule_set(item, source); });
}

Result<UserRule, JsonError> deserialize_user_rule(Value& value, Source source) {
  UserRule r;
  KV_TRY_VOID(
      json::read_record(value, kUserRuleShape, source, r.id, r.kind, r.value, r.target, r.enabled));
  return r;
}

Result<Group, JsonError> deserialize_group(Value& value, Source source) {
  Group g;
  KV_TRY_VOID(json::read_record(value, kGroupShape, source, g.id, g.profile_id, g.name, g.kind,
                                g.membership, g.members, g.filter, g.url, g.interval, g.tolerance));
  return g;
}

// Reuses the single-record reader, so a rule inside a list is held to the same checks as one read
// alone.
Result<std::vector<UserRule>, JsonError> deserialize_user_rules(Value& value, Source source) {
  return json::read_list<UserRule>(
      value, [&](Value& item) { return deserialize_user_rule(item, source); });
}

Result<std::vector<Group>, JsonError> deserialize_custom_groups(Value& value, Source source) {
  return json::read_list<Group>(value,
                                [&](Value& item) { return deserialize_group(item, source); });
}

void write_process_rule(JsonWriter& writer, const ProcessRule& rule) {
  writer.begin_object();
  writer.key("id");
  writer.string(rule.id);
  writer.key("process");
  writer.string(rule.process);
  writer.key("target");
  writer.string(rule.target);
  writer.end_object();
}

void write_rule_set(JsonWriter& writer, const RuleSet& rule_set) {
  writer.begin_object();
  writer.key("id");
  writer.string(rule_set.id);
  writer.key("name");
  writer.string(rule_set.name);
  writer.key("url");
  writer.string(rule_set.url);
  writer.key("behavior");
  writer.string(rule_set_behavior_text(rule_set.behavior));
  writer.key("target");
  writer.string(rule_set.target);
  writer.key("enabled");
  writer.boolean(rule_set.enabled);
  writer.key("interval_secs");
  writer.unsigned_integer(rule_set.interval_secs);
  writer.key("payload");
  json::write_string_array(writer, rule_set.payload);
  writer.key("updated_at");
  writer.unsigned_integer(rule_set.updated_at);
  writer.key("last_error");
  if (rule_set.last_error) {
    writer.string(*rule_set.last_error);
  } else {
    writer.null();
  }
  writer.end_object();
}

void write_user_rule(JsonWriter& writer, const UserRule& rule) {
  writer.begin_object();
  writer.key("id");
  writer.string(rule.id);
  writer.key("kind");
  writer.string(user_rule_kind_text(rule.kind));
  writer.key("value");
  writer.string(rule.value);
  writer.key("target");
  writer.string(rule.target);
  writer.key("enabled");
  writer.boolean(rule.enabled);
  writer.end_object();
}

void write_group(JsonWriter& writer, const Group& group) {
  writer.begin_object();
  writer.key("id");
  writer.string(group.id);
  writer.key("profile_id");
  writer.string(group.profile_id);
  writer.key("name");
  writer.string(group.name);
  writer.key("kind");
  writer.string(group_kind_text(group.kind));
  writer.key("membership");
  writer.string(group_membership_text(group.membership));
  // members and filter are both written whatever the membership is, so changing the membership
  // does not lose the other field on the next write.
  writer.key("members");
  json::write_string_array(writer, group.members);
  writer.key("filter");
  writer.string(group.filter);
  writer.key("url");
  writer.string(group.url);
  writer.key("interval");
  writer.unsigned_integer(group.interval);
  writer.key("tolerance");
  writer.unsigned_integer(group.tolerance);
  writer.end_object();
}

// Emits the key before the array, so the writer must be inside an open object when this and the
// three functions below are called.
void serialize_process_rules(JsonWriter& writer, const std::vector<ProcessRule>& rules) {
  writer.key("process_rules");
  json::write_array(writer, rules, write_process_rule);
}

void serialize_rule_sets(JsonWriter& writer, const std::vector<RuleSet>& rule_sets) {
  writer.key("rule_sets");
  json::write_array(writer, rule_sets, write_rule_set);
}

void serialize_user_rules(JsonWriter& writer, const std::vector<UserRule>& rules) {
  writer.key("user_rules");
  json::write_array(writer, rules, write_user_rule);
}

void serialize_custom_groups(JsonWriter& writer, const std::vector<Group>& groups) {
  writer.key("custom_groups");
  json::write_array(writer, groups, write_group);
}

}  // namespace korvalen::store
