#pragma once

// The rule-set definitions of the route: one for every tag the route rules refer to, geo tags
// as remote binary sets from the mirror, any other tag as a local binary file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/convert/convert_error.h"
#include "korvalen/convert/rule_conversion.h"

namespace korvalen::convert {

// Where the remote geo rule sets are downloaded from: "geo/geoip/{code}.srs" and
// "geo/geosite/{code}.srs" below this base.
inline constexpr std::string_view kGeoRuleSetBaseUrl =
    "https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@sing/";

// The names the repository publishes: 1 to 64 ASCII letters, digits, '-' or '_' for geoip, 1 to
// 128 ASCII letters, digits, '!', '-', '@' or '_' for geosite, the first a letter or digit.
bool is_geoip_code(std::string_view code);
bool is_geosite_code(std::string_view code);

// The file of a geo tag below kGeoRuleSetBaseUrl: "geo/geoip/{code}.srs" for "geoip-{code}",
// "geo/geosite/{code}.srs" for "geosite-{code}"; none for any other tag, or a code outside the
// repository's names.
std::optional<std::string> geo_rule_set_file(std::string_view tag);

// A local binary set: `tag` read from the file at `path`.
nlohmann::json local_rule_set_definition(std::string_view tag, std::string_view path);

// The definition of one tag. A remote set is downloaded by its "http_client": through `detour`,
// or, when that is "DIRECT", straight with names resolved by "local-dns".
// A geo tag with a code outside the repository's names fails with Parse "Invalid GEOIP rule-set
// payload" or "Invalid GEOSITE rule-set payload".
Result<nlohmann::json, ConvertError> rule_set_definition(std::string_view tag,
                                                         std::string_view detour);

// One definition per distinct text under the "rule_set" arrays of `rules`, in order of first
// reference.
Result<std::vector<nlohmann::json>, ConvertError> collect_route_rule_sets(
    const std::vector<nlohmann::json>& rules, std::string_view detour);
// The same for the tags of the rules' "rule_set" conditions.
Result<std::vector<nlohmann::json>, ConvertError> collect_route_rule_sets(
    const std::vector<RouteRule>& rules, std::string_view detour);

}  // namespace korvalen::convert
