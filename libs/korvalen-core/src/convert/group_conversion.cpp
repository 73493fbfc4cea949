/*
 * Converts one mihomo policy group into a sing-box selector or urltest outbound, and refuses the
 * group when a setting would change meaning on the way. convert_group first rejects options that
 * no sing-box group has, then resolves and checks the member list, and last lets the type choose
 * the builder, which checks the settings specific to it. The first problem found ends the
 * conversion with an error that names the group. Member names travel as string views until the
 * outbound is built, so the group and the proxy name list must outlive the call.
 */
#include "korvalen/convert/group_conversion.h"

#include <array>

#include "korvalen/convert/json_values.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"

namespace korvalen::convert {
namespace {

using Json = nlohmann::json;
using text::Bilingual;

constexpr Bilingual kReasonProviders{
    "proxy providers are outside the conversion model; member set cannot be expanded "
    "equivalently",
    "节点提供者不在转换模型内，成员集合无法等价展开"};
constexpr Bilingual kReasonIncludeAll{
    "member list includes provider proxies that cannot be expanded equivalently",
    "成员来源含提供者节点，转换器无法等价展开"};
constexpr Bilingual kReasonFilter{"member filter rules are outside the conversion model",
                                  "成员过滤规则不在转换模型内"};
constexpr Bilingual kReasonDisableUdp{"sing-box policy groups have no per-group UDP toggle",
                                      "sing-box 策略组无逐组 UDP 开关"};
constexpr Bilingual kReasonExpectedStatus{
    "sing-box urltest has no expected-status health check field",
    "sing-box urltest 无健康状态码判定字段"};
constexpr Bilingual kReasonLazy{"sing-box urltest has no lazy probing toggle",
                                "sing-box urltest 无按需测速开关"};
constexpr Bilingual kReasonTimeout{"sing-box policy groups have no per-group test timeout field",
                                   "sing-box 策略组无逐组测速超时字段"};
constexpr Bilingual kReasonExclude{"converter cannot preserve member exclusion filters",
                                   "转换器无法保留成员排除规则"};
constexpr Bilingual kReasonEmptyFallback{"sing-box policy groups have no empty-fallback field",
                                         "sing-box 策略组无空组回退字段"};
constexpr Bilingual kReasonMaxFailed{"sing-box policy groups have no max-failed-times field",
                                     "sing-box 策略组无失败次数触发重测字段"};
constexpr Bilingual kReasonProviderProxies{"converter cannot expand proxy providers",
                                           "转换器无法展开节点提供者"};
constexpr Bilingual kReasonNoProxies{
    "mihomo falls back on empty groups when no proxies are declared",
    "没有已声明节点时 mihomo 使用空组回退"};
constexpr Bilingual kReasonSelectorHealth{"sing-box selector has no health-check fields",
                                          "sing-box selector 无健康检查字段"};

// The type test comes first because get_ref throws when the value holds anything but a string.
bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool is_false(const Json& value) { return value.is_boolean() && !value.get<bool>(); }

// Extra keys whose harmless values mean what sing-box does anyway; any other value of them
// changes behaviour and is refused. Listed in ascending key order, the order they are visited.
struct GuardedExtraKey {
  // Matched exactly, including case, against the keys of the group's extra object.
  std::string_view key;
  // Tells whether a value can be dropped without changing behaviour. A plain function pointer is
  // enough because the lambdas in the table capture nothing.
  bool (*harmless)(const Json&);
  // Points at a namespace constant, so the table never owns or copies the wording. It is turned
  // into the current language only when a refusal is built.
  const Bilingual* reason;
};

const std::array<GuardedExtraKey, 6> kGuardedExtraKeys{{
    {"empty-fallback", [](const Json& v) { return is_text(v, "") || is_text(v, "COMPATIBLE"); },
     &kReasonEmptyFallback},
    {"exclude-filter", [](const Json& v) { return is_text(v, ""); }, &kReasonExclude},
    {"exclude-type", [](const Json& v) { return is_text(v, ""); }, &kReasonExclude},
    {"include-all-providers", [](const Json& v) { return is_false(v) || is_integer_zero(v); },
     &kReasonProviderProxies},
    {"max-failed-times", [](const Json& v) { return is_integer_zero(v); }, &kReasonMaxFailed},
    {"timeout", [](const Json& v) { return is_integer_zero(v); }, &kReasonTimeout},
}};

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += texts[i];
  }
  return joined;
}

// Returns the refusal for the first offending key. A key that is not in the table passes through
// here without an error.
Result<void, ConvertError> check_guarded_extra_keys(const ClashGroup& group) {
  for (const auto& [key, value] : group.extra.items()) {
    // An explicit null counts as the key not being set, so the predicates never see one.
    if (value.is_null()) continue;
    for (const GuardedExtraKey& guarded : kGuardedExtraKeys) {
      if (guarded.key != key || guarded.harmless(value)) continue;
      return unexpected(
          group_field_refusal(group, key, json_text(value), text::pick(*guarded.reason)));
    }
  }
  return {};
}

// Accepts only text that is empty or a lone star after trimming, so " * " passes while "200" and
// the number 200 are both refused.
bool expected_status_is_harmless(const Json& value) {
  if (!value.is_string()) return false;
  const std::string_view trimmed = text::trim_unicode(value.get_ref<const std::string&>());
  return trimmed.empty() || trimmed == "*";
}

// The options that no sing-box group has, whatever its type.
Result<void, ConvertError> check_group_options(const ClashGroup& group) {
  // The order of these checks decides which reason the user sees when a group breaks several
  // rules, for example `use` is reported before `filter`.
  if (!group.use.empty()) {
    return unexpected(
        group_field_refusal(group, "use", join(group.use, ","), text::pick(kReasonProviders)));
  }
  if (group.include_all) {
    return unexpected(
        group_field_refusal(group, "include-all", "true", text::pick(kReasonIncludeAll)));
  }
  // A filter is refused only where it would narrow the full proxy list. Without
  // include_all_proxies, or when it is empty, it does not stop the conversion.
  if (group.include_all_proxies && group.filter && !group.filter->empty()) {
    return unexpected(
        group_field_refusal(group, "filter", *group.filter, text::pick(kReasonFilter)));
  }
  if (group.disable_udp.value_or(false)) {
    return unexpected(
        group_field_refusal(group, "disable-udp", "true", text::pick(kReasonDisableUdp)));
  }
  if (group.expected_status && !expected_status_is_harmless(*group.expected_status)) {
    return unexpected(group_field_refusal(group, "expected-status",
                                          json_text(*group.expected_status),
                                          text::pick(kReasonExpectedStatus)));
  }
  if (group.lazy == false) {
    return unexpected(group_field_refusal(group, "lazy", "false", text::pick(kReasonLazy)));
  }
  return check_guarded_extra_keys(group);
}

// Views into the group's own list and `all_proxy_names`: a group of all proxies has as many
// members as there are proxies, and the outbound copies each member once.
Result<std::vector<std::string_view>, ConvertError> group_members(
    const ClashGroup& group, const OutboundNames& defined_outbounds,
    const std::vector<std::string_view>& all_proxy_names) {
  // The group's own members come first and the declared proxies follow, which matters because the
  // selector falls back to the first entry as its default.
  std::vector<std::string_view> members(group.proxies.begin(), group.proxies.end());
  if (group.include_all_proxies) {
    members.insert(members.end(), all_proxy_names.begin(), all_proxy_names.end());
    // Both branches refuse an empty list, so a successful result holds at least one member, and
    // selector_outbound relies on that when it calls front().
    if (members.empty()) {
      return unexpected(
          group_field_refusal(group, "include-all-proxies", "true", text::pick(kReasonNoProxies)));
    }
  } else if (members.empty()) {
    return unexpected(ConvertError::invalid_group(text::format(
        {"Policy group \"{}\" has no members", "策略组「{}」没有成员"}, {group.name})));
  }
  // A member must already be in defined_outbounds. A group that contains another group therefore
  // converts only if the caller has added the inner one to the set beforehand.
  for (const std::string_view member : members) {
    if (defined_outbounds.contains(member)) continue;
    return unexpected(ConvertError::invalid_group(
        text::format({"Policy group \"{}\" references unknown member \"{}\"",
                      "策略组「{}」引用了不存在的成员「{}」"},
                     {group.name, member})));
  }
  return members;
}

// The views are copied into strings here, so the finished JSON no longer depends on the group or
// the name list.
Json outbound_names(const std::vector<std::string_view>& members) {
  Json names = Json::array();
  // Works on the underlying array to reserve room once, which avoids repeated regrowth when a
  // group takes in every declared proxy.
  auto& list = names.get_ref<Json::array_t&>();
  list.reserve(members.size());
  for (const std::string_view member : members) list.emplace_back(std::string(member));
  return names;
}

// A selector does not probe its members, so a custom probe URL or a nonzero interval is refused
// instead of being dropped silently.
Result<Json, ConvertError> selector_outbound(const ClashGroup& group,
                                             const std::vector<std::string_view>& members) {
  if (const auto url = custom_probe_url(group.url)) {
    return unexpected(group_field_refusal(group, "url", *url, text::pick(kReasonSelectorHealth)));
  }
  // An interval of 0 is let through because it asks for no periodic check.
  if (group.interval && !is_integer_zero(*group.interval)) {
    return unexpected(group_field_refusal(group, "interval", json_text(*group.interval),
                                          text::pick(kReasonSelectorHealth)));
  }
  // Stays empty when no default is set and also when the named one is not a member; both cases end
  // with the first member as default. Only a value that is not a string is an error.
  std::optional<std::string_view> chosen;
  if (group.default_selected) {
    if (!group.default_selected->is_string()) {
      return unexpected(invalid_default_selected(group, *group.default_selected));
    }
    chosen = find_member(members, group.default_selected->get_ref<const std::string&>());
  }
  Json outbound = Json::object();
  outbound["type"] = "selector";
  outbound["tag"] = group.name;
  outbound["default"] = std::string(chosen ? *chosen : members.front());
  outbound["outbounds"] = outbound_names(members);
  return outbound;
}

// Gives the probe interval in seconds. A missing value and 0 both yield kDefaultIntervalSecs, so
// the result is never the 0 from the profile.
Result<std::uint64_t, ConvertError> urltest_interval(const ClashGroup& group) {
  if (!group.interval) return kDefaultIntervalSecs;
  const Json& value = *group.interval;
  std::optional<std::uint64_t> seconds;
  if (value.is_number_unsigned()) seconds = value.get<std::uint64_t>();
  // The JSON library can hold a non-negative integer as signed or unsigned, and is_number_integer
  // is true for both. This branch takes the signed form, and negative numbers leave seconds empty.
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0) {
    seconds = static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  // Text, fractions and negative numbers arrive here without a value and fail together with
  // numbers above the limit.
  if (!seconds || *seconds > kMaxIntervalSecs) return unexpected(invalid_interval(group, value));
  return *seconds == 0 ? kDefaultIntervalSecs : *seconds;
}

Result<Json, ConvertError> urltest_outbound(const ClashGroup& group,
                                            const std::vector<std::string_view>& members) {
  const std::uint16_t tolerance = KV_TRY(urltest_tolerance(group));
  const std::uint64_t interval = KV_TRY(urltest_interval(group));
  // Kept as a string because two fields may need it: 3600 gives "3600s" for both interval and
  // idle_timeout, while 300 is written as interval only.
  const std::string interval_text = std::to_string(interval) + "s";
  Json outbound = Json::object();
  outbound["type"] = "urltest";
  outbound["tag"] = group.name;
  outbound["outbounds"] = outbound_names(members);
  outbound["url"] = group.url && !group.url->empty() ? *group.url : std::string(kDefaultProbeUrl);
  outbound["interval"] = interval_text;
  outbound["tolerance"] = tolerance;
  // sing-box stops probing a group idle for longer than idle_timeout (30 minutes by default);
  // a longer interval would otherwise never be reached.
  if (interval > 1800) outbound["idle_timeout"] = interval_text;
  return outbound;
}

}  // namespace

// The views point into the proxies' own names, so the list must not be changed or destroyed while
// the result is in use.
std::vector<std::string_view> declared_proxy_names(const ClashProxies& proxies) {
  std::vector<std::string_view> names;
  names.reserve(proxies.size());
  for (const ClashProxy& proxy : proxies) names.push_back(proxy.name);
  return names;
}

// Expects a value already rendered as text and a reason already in the chosen language; it only
// places them in the sentence.
ConvertError group_field_refusal(const ClashGroup& group, std::string_view field,
                                 std::string_view value, std::string_view reason) {
  return ConvertError::group_not_convertible(text::format(
      {"Policy group \"{}\" field `{} = {}` has no sing-box equivalent ({}); keep using mihomo "
       "or edit the profile",
       "策略组「{}」字段 {} = {}：sing-box 无等价表达（{}）；请继续使用 mihomo 或修改源配置"},
      {group.name, field, value, reason}));
}

// A URL equal to kDefaultProbeUrl counts as not custom even when the profile spells it out, so a
// selector that carries it still converts.
std::optional<std::string> custom_probe_url(const std::optional<std::string>& url) {
  if (!url || url->empty() || *url == kDefaultProbeUrl) return std::nullopt;
  return *url;
}

// Only 1 to 65535 gets through. An unset tolerance and 0 mean the same to mihomo and share one
// refusal, while 65536, -1 or "50" is reported as invalid.
Result<std::uint16_t, ConvertError> urltest_tolerance(const ClashGroup& group) {
  const auto coerced = [&](std::string_view what) {
    return ConvertError::group_not_convertible(text::format(
        {"Policy group \"{}\" uses {}, which sing-box {} coerces to 50ms; keep using mihomo or "
         "set an explicit positive tolerance (1..65535ms)",
         "策略组「{}」的 {}：sing-box {} 会改用 50ms，无法等价保留零容差；请继续使用 "
         "mihomo，或在源配置中显式设置 1..65535ms 的正 tolerance"},
        {group.name, what, kSingBoxToleranceVersion}));
  };
  if (!group.tolerance) {
    return unexpected(coerced(text::pick(
        {"unset tolerance (mihomo defaults to 0ms)", "tolerance 未配置（mihomo 默认 0ms）"})));
  }
  const Json& value = *group.tolerance;
  if (is_integer_zero(value)) return unexpected(coerced("tolerance=0"));
  // The bound is checked on the 64-bit value before the cast, since narrowing first would turn
  // 65537 into 1.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
    return static_cast<std::uint16_t>(value.get<std::uint64_t>());
  }
  return unexpected(ConvertError::invalid_group(
      text::format({"Policy group \"{}\" has invalid tolerance={}: must be an integer in "
                    "0..65535 ms",
                    "策略组「{}」的 tolerance={} 非法：必须是 0..65535 的整数（毫秒）"},
                   {group.name, json_text(value)})));
}

// The limit in the text comes from the constant that urltest_interval checks, so the two cannot
// drift apart.
ConvertError invalid_interval(const ClashGroup& group, const nlohmann::json& value) {
  return ConvertError::invalid_group(text::format(
      {"Policy group \"{}\" has invalid interval={}: must be an integer in 0..{} seconds",
       "策略组「{}」的 interval={} 非法：必须是 0..{} 的整数（秒）"},
      {group.name, json_text(value), std::to_string(kMaxIntervalSecs)}));
}

ConvertError invalid_default_selected(const ClashGroup& group, const nlohmann::json& value) {
  return ConvertError::invalid_group(
      text::format({"Policy group \"{}\" has invalid default-selected={}: must be a member name",
                    "策略组「{}」的 default-selected={} 非法：必须是成员名称"},
                   {group.name, json_text(value)}));
}

// Returns the view held in members, not the one passed in, so the result stays valid after the
// text behind name is gone.
std::optional<std::string_view> find_member(const std::vector<std::string_view>& members,
                                            std::string_view name) {
  for (const std::string_view member : members) {
    if (member == name) return member;
  }
  return std::nullopt;
}

Result<nlohmann::json, ConvertError> convert_group(
    const ClashGroup& group, const OutboundNames& defined_outbounds,
    const std::vector<std::string_view>& all_proxy_names) {
  // Runs before the type is looked at, so a group of an unknown type with a refused option reports
  // the option.
  KV_TRY_VOID(check_group_options(group));
  const std::vector<std::string_view> members =
      KV_TRY(group_members(group, defined_outbounds, all_proxy_names));
  if (group.type == "select") return selector_outbound(group, members);
  if (group.type == "url-test") return urltest_outbound(group, members);
  if (group.type == "fallback" || group.type == "load-balance") {
    return unexpected(ConvertError::group_not_convertible(text::format(
        {"Policy group \"{}\" type `{}` has no sing-box equivalent; fallback would drop "
         "automatic selection semantics — keep using mihomo or update the profile",
         "策略组「{}」类型 {}：sing-box 无等价转换，降级会失去自动选路语义；请继续使用 "
         "mihomo 或修改源配置"},
        {group.name, group.type})));
  }
  // The detail becomes part of the unsupported type message, for example "Unsupported proxy type:
  // group type relay".
  return unexpected(ConvertError::unsupported_proxy_type(
      text::format({"group type {}", "组类型 {}"}, {group.type})));
}

}  // namespace korvalen::convert
