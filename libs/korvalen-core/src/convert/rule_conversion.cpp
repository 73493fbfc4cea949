#include "korvalen/convert/rule_conversion.h"

#include <array>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "decimal_text.h"
#include "korvalen/convert/json_text_writer.h"
#include "korvalen/convert/json_values.h"
#include "korvalen/convert/route_rule_sets.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"

namespace korvalen::convert {
namespace {

using Json = nlohmann::json;
using text::Bilingual;

constexpr Bilingual kMissingType{"missing rule type", "缺少规则类型"};
constexpr Bilingual kMissingTarget{"missing target outbound", "缺少目标出站"};
constexpr Bilingual kUndefinedTarget{"target outbound is not defined", "目标出站未定义"};
constexpr Bilingual kExtraParameters{"contains unsupported extra parameters (such as no-resolve)",
                                     "包含当前无法等价转换的额外参数（例如 no-resolve）"};
constexpr Bilingual kMisplacedMatch{"MATCH must appear only once and at the end",
                                    "MATCH 必须位于最后，且只能出现一次"};
constexpr Bilingual kMissingPayload{"missing rule payload", "缺少匹配参数"};
constexpr Bilingual kInvalidGeoip{"invalid GEOIP payload", "GEOIP 参数无效"};
constexpr Bilingual kInvalidGeosite{"invalid GEOSITE payload", "GEOSITE 参数无效"};
constexpr Bilingual kInvalidPort{"invalid DST-PORT port", "DST-PORT 端口无效"};

struct MatchKey {
  std::string_view rule_type;
  std::string_view key;
};

constexpr std::array<MatchKey, 9> kMatchKeys{{
    {"DOMAIN", "domain"},
    {"DOMAIN-SUFFIX", "domain_suffix"},
    {"DOMAIN-KEYWORD", "domain_keyword"},
    {"IP-CIDR", "ip_cidr"},
    {"IP-CIDR6", "ip_cidr"},
    {"DST-PORT", "port"},
    {"PROCESS-NAME", "process_name"},
    {"GEOIP", "rule_set"},
    {"GEOSITE", "rule_set"},
}};

std::optional<std::string_view> match_key(std::string_view rule_type) {
  for (const MatchKey& entry : kMatchKeys) {
    if (entry.rule_type == rule_type) return entry.key;
  }
  return std::nullopt;
}

// The fields between commas, each trimmed, empty ones kept: how many there are, and the first
// four (a rule's type, payload and target, and whether anything follows them).
struct Fields {
  static constexpr std::size_t kKept = 4;
  std::array<std::string_view, kKept> kept;
  std::size_t count = 0;

  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t index) const { return kept[index]; }
};

Fields split_fields(std::string_view rule) {
  Fields fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = rule.find(',', start);
    if (fields.count < Fields::kKept) {
      fields.kept[fields.count] = text::trim_unicode(rule.substr(start, comma - start));
    }
    ++fields.count;
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

// A decimal port after at most one '+'; leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto port = detail::parse_plus_decimal(text);
  if (!port || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

bool is_domain_rule(std::string_view rule_type) {
  return rule_type == "DOMAIN" || rule_type == "DOMAIN-SUFFIX" || rule_type == "DOMAIN-KEYWORD";
}

bool is_ip_rule(std::string_view rule_type) {
  return rule_type == "IP-CIDR" || rule_type == "IP-CIDR6" || rule_type == "GEOIP";
}

std::string_view action_name(RouteRule::Action action) {
  return action == RouteRule::Action::Reject ? "reject" : "resolve";
}

Result<std::variant<std::string, std::uint16_t>, ConvertError> match_value(
    std::size_t position, std::string_view rule_type, std::string_view payload) {
  if (rule_type == "GEOIP") {
    if (!is_geoip_code(payload)) {
      return unexpected(rule_entry_error(position, text::pick(kInvalidGeoip)));
    }
    return "geoip-" + text::to_lower_ascii(payload);
  }
  if (rule_type == "GEOSITE") {
    if (!is_geosite_code(payload)) {
      return unexpected(rule_entry_error(position, text::pick(kInvalidGeosite)));
    }
    return "geosite-" + text::to_lower_ascii(payload);
  }
  if (rule_type == "DST-PORT") {
    const auto port = parse_port(payload);
    if (!port) return unexpected(rule_entry_error(position, text::pick(kInvalidPort)));
    return *port;
  }
  // sing-box lower-cases the host it matches and never the rule's value, so a value with a
  // capital letter would match nothing; mihomo lower-cases the value and matches such a rule.
  if (is_domain_rule(rule_type)) return text::to_lower_unicode(payload);
  return std::string(payload);
}

class RuleConverter {
 public:
  RuleConverter(const OutboundNames& defined_outbounds, std::size_t count)
      : defined_outbounds_(defined_outbounds), count_(count) {}

  Result<void, ConvertError> convert(std::size_t position, std::string_view rule) {
    const Fields fields = split_fields(rule);
    const std::string_view rule_type = fields[0];
    if (rule_type.empty()) return fail(position, kMissingType);
    const bool is_match = rule_type == "MATCH";
    const std::size_t target_index = is_match ? 1 : 2;
    if (fields.size() <= target_index || fields[target_index].empty()) {
      return fail(position, kMissingTarget);
    }
    const std::string_view target = fields[target_index];
    if (target != "DIRECT" && target != "REJECT" && !defined_outbounds_.contains(target)) {
      return fail(position, kUndefinedTarget);
    }
    if (fields.size() > target_index + 1) return fail(position, kExtraParameters);
    if (is_match) return close_with_match(position, target);
    const std::string_view payload = fields[1];
    if (payload.empty()) return fail(position, kMissingPayload);
    const auto key = match_key(rule_type);
    if (!key) {
      return unexpected(ConvertError::unsupported_rule_type(
          text::format({"rules entry {}", "rules 第 {} 条"}, {std::to_string(position)})));
    }
    auto value = KV_TRY(match_value(position, rule_type, payload));
    // A Clash IP rule without no-resolve (none here has it) matches a name by its address, and
    // intranet and domestic names depend on it; sing-box's IP conditions see a name's addresses
    // only once a "resolve" action has looked them up (through the configuration's DNS, whose
    // proxied server goes through the proxy). Its lookup is not mihomo's, which only matches: the
    // outbounds after it are given the addresses instead of the name, and a name that does not
    // resolve ends the connection instead of going on to the later rules.
    if (!resolving_ && is_ip_rule(rule_type)) {
      converted_.rules.emplace_back().action = RouteRule::Action::Resolve;
      resolving_ = true;
    }
    RouteRule& route_rule = converted_.rules.emplace_back();
    route_rule.key = *key;
    route_rule.value = std::move(value);
    if (target == "REJECT") {
      route_rule.action = RouteRule::Action::Reject;
    } else {
      route_rule.outbound = std::string(target);
    }
    return {};
  }

  ConvertedRules take() { return std::move(converted_); }

 private:
  static Unexpected<ConvertError> fail(std::size_t position, const Bilingual& message) {
    return unexpected(rule_entry_error(position, text::pick(message)));
  }

  Result<void, ConvertError> close_with_match(std::size_t position, std::string_view target) {
    if (position != count_) return fail(position, kMisplacedMatch);
    if (target == "REJECT") {
      converted_.rules.emplace_back().action = RouteRule::Action::Reject;
      converted_.reject_catch_all = true;
    } else {
      converted_.final_outbound = std::string(target);
    }
    return {};
  }

  const OutboundNames& defined_outbounds_;
  std::size_t count_;
  ConvertedRules converted_;
  bool resolving_ = false;
};

}  // namespace

nlohmann::json RouteRule::to_json() const {
  Json rule = Json::object();
  if (!key.empty()) {
    Json values = Json::array();
    std::visit([&values](const auto& one) { values.push_back(one); }, value);
    rule[std::string(key)] = std::move(values);
  }
  if (action == Action::Route) {
    rule["outbound"] = outbound;
  } else {
    rule["action"] = action_name(action);
  }
  return rule;
}

void RouteRule::write(JsonTextWriter& out, unsigned indent) const {
  // dump(2) writes an object's members in ascending order of their keys.
  std::array<std::string_view, 2> keys{};
  std::size_t count = 0;
  const std::string_view target_key = action == Action::Route ? "outbound" : "action";
  if (!key.empty()) keys[count++] = key;
  keys[count++] = target_key;
  if (count == 2 && keys[1] < keys[0]) std::swap(keys[0], keys[1]);
  out.raw("{\n");
  for (std::size_t i = 0; i < count; ++i) {
    out.indentation(indent + 2);
    out.plain_key(keys[i]);
    if (keys[i] == target_key) {
      out.text(action == Action::Route ? std::string_view(outbound) : action_name(action));
    } else {
      out.raw("[\n");
      out.indentation(indent + 4);
      std::visit(
          [&out](const auto& one) {
            if constexpr (std::is_same_v<std::decay_t<decltype(one)>, std::uint16_t>) {
              out.number(std::uint64_t{one});
            } else {
              out.text(one);
            }
          },
          value);
      out.raw("\n");
      out.indentation(indent + 2);
      out.raw("]");
    }
    out.raw(i + 1 < count ? ",\n" : "\n");
  }
  out.indentation(indent);
  out.raw("}");
}

std::optional<std::string_view> RouteRule::rule_set_tag() const {
  if (key != "rule_set") return std::nullopt;
  const auto* tag = std::get_if<std::string>(&value);
  if (tag == nullptr) return std::nullopt;
  return *tag;
}

Result<std::vector<std::string_view>, ConvertError> string_rule_entries(
    const std::vector<nlohmann::json>& entries) {
  std::vector<std::string_view> texts;
  texts.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_string()) {
      return unexpected(
          ConvertError::parse(text::format({"rules entry {}: expected string rule, got {}",
                                            "rules 第 {} 条：期望字符串规则，实际 {}"},
                                           {std::to_string(i + 1), json_kind_name(entries[i])})));
    }
    texts.push_back(entries[i].get_ref<const std::string&>());
  }
  return texts;
}

ConvertError rule_entry_error(std::size_t position, std::string_view message) {
  return ConvertError::parse(text::format({"rules entry {}: {}", "rules 第 {} 条：{}"},
                                          {std::to_string(position), message}));
}

Result<ConvertedRules, ConvertError> convert_rules(const std::vector<nlohmann::json>& entries,
                                                   const OutboundNames& defined_outbounds) {
  const std::vector<std::string_view> texts = KV_TRY(string_rule_entries(entries));
  RuleConverter converter(defined_outbounds, texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) KV_TRY_VOID(converter.convert(i + 1, texts[i]));
  return converter.take();
}

}  // namespace korvalen::convert
