#pragma once

// Proxy groups to sing-box "selector" and "urltest" outbounds. A group converts only when
// sing-box reproduces its member set and its selection behaviour exactly; every other option is
// refused with a message naming the group, the field, its value and the reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/convert/clash_records.h"
#include "korvalen/convert/convert_error.h"

namespace korvalen::convert {

// "DIRECT", every proxy name and every group name: what members and rules may name. The views
// point into the proxy and group records, which outlive the set; it is only ever asked whether
// it holds a name, once per rule and group member.
using OutboundNames = std::unordered_set<std::string_view>;

// Written for a url-test group without a usable "url"; a select group whose "url" equals it
// counts as having none.
inline constexpr std::string_view kDefaultProbeUrl = "https://www.gstatic.com/generate_204";
// The sing-box release named in the zero-tolerance refusal.
inline constexpr std::string_view kSingBoxToleranceVersion = "1.14.1";
inline constexpr std::uint64_t kDefaultIntervalSecs = 300;
inline constexpr std::uint64_t kMaxIntervalSecs = 9'223'372'036;

// The name of every proxy, in list order, as views into `proxies`.
std::vector<std::string_view> declared_proxy_names(const ClashProxies& proxies);

// GroupNotConvertible: "Policy group "{}" field `{} = {}` has no sing-box equivalent ({}); keep
// using mihomo or edit the profile". `reason` is already in the message language.
ConvertError group_field_refusal(const ClashGroup& group, std::string_view field,
                                 std::string_view value, std::string_view reason);

// The URL when present, not empty and not kDefaultProbeUrl.
std::optional<std::string> custom_probe_url(const std::optional<std::string>& url);

// The tolerance in milliseconds, 1..65535. Absent or 0: GroupNotConvertible (sing-box would use
// 50ms instead); any other value: InvalidGroup.
Result<std::uint16_t, ConvertError> urltest_tolerance(const ClashGroup& group);

// InvalidGroup: "Policy group "{}" has invalid interval={}: must be an integer in 0..{} seconds".
ConvertError invalid_interval(const ClashGroup& group, const nlohmann::json& value);

// InvalidGroup: "Policy group "{}" has invalid default-selected={}: must be a member name".
ConvertError invalid_default_selected(const ClashGroup& group, const nlohmann::json& value);

// The first member exactly equal to `name`.
std::optional<std::string_view> find_member(const std::vector<std::string_view>& members,
                                            std::string_view name);

// One outbound for `group`. `all_proxy_names` is every proxy name in ascending byte order.
Result<nlohmann::json, ConvertError> convert_group(
    const ClashGroup& group, const OutboundNames& defined_outbounds,
    const std::vector<std::string_view>& all_proxy_names);

}  // namespace korvalen::convert
