#pragma once

// Region flags in front of node names, so that a node list in any language shows its regions
// at a glance.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::import {

struct RegionFlag {
  std::string_view chinese_name;             // for people reading the table; never matched
  std::array<std::string_view, 5> keywords;  // in match order; unused places are empty
  std::string_view flag;                     // two regional-indicator characters
};

// Searched row by row, keyword by keyword, as plain case-insensitive substrings. The order is
// what users see: "Australia" meets "US" before "AU", "Argentina" meets "IN" first.
inline constexpr std::array<RegionFlag, 21> REGION_FLAGS = {{
    {"香港", {"HK", "Hong Kong", "港"}, "\U0001F1ED\U0001F1F0"},
    {"台湾", {"TW", "Taiwan", "台"}, "\U0001F1F9\U0001F1FC"},
    {"日本", {"JP", "Japan", "日"}, "\U0001F1EF\U0001F1F5"},
    {"韩国", {"KR", "Korea", "韩"}, "\U0001F1F0\U0001F1F7"},
    {"新加坡", {"SG", "Singapore", "狮城"}, "\U0001F1F8\U0001F1EC"},
    {"美国", {"US", "USA", "United States", "洛杉矶", "美"}, "\U0001F1FA\U0001F1F8"},
    {"英国", {"UK", "United Kingdom", "英"}, "\U0001F1EC\U0001F1E7"},
    {"德国", {"DE", "Germany", "德"}, "\U0001F1E9\U0001F1EA"},
    {"法国", {"FR", "France", "法"}, "\U0001F1EB\U0001F1F7"},
    {"加拿大", {"CA", "Canada", "加"}, "\U0001F1E8\U0001F1E6"},
    {"澳大利亚", {"AU", "Australia", "澳"}, "\U0001F1E6\U0001F1FA"},
    {"俄罗斯", {"RU", "Russia", "俄"}, "\U0001F1F7\U0001F1FA"},
    {"印度", {"IN", "India", "印"}, "\U0001F1EE\U0001F1F3"},
    {"泰国", {"TH", "Thailand", "泰"}, "\U0001F1F9\U0001F1ED"},
    {"越南", {"VN", "Vietnam", "越"}, "\U0001F1FB\U0001F1F3"},
    {"菲律宾", {"PH", "Philippines", "菲"}, "\U0001F1F5\U0001F1ED"},
    {"马来西亚", {"MY", "Malaysia", "马"}, "\U0001F1F2\U0001F1FE"},
    {"土耳其", {"TR", "Turkey", "土"}, "\U0001F1F9\U0001F1F7"},
    {"巴西", {"BR", "Brazil", "巴"}, "\U0001F1E7\U0001F1F7"},
    {"阿根廷", {"AR", "Argentina", "阿"}, "\U0001F1E6\U0001F1F7"},
    {"荷兰", {"NL", "Netherlands", "荷"}, "\U0001F1F3\U0001F1F1"},
}};

// Whether `name` holds two regional-indicator characters (U+1F1E6..U+1F1FF) next to each other.
bool has_region_flag(std::string_view name);

// The flag of the first row with a keyword inside the lower-cased `name`, or nothing.
std::optional<std::string_view> region_flag_for(std::string_view name);

// `name` as it is written after enrichment: unchanged when it already carries a flag or names
// no region, else "{flag}|{name}".
std::string flagged_name(std::string_view name);

// Flags the names of the Clash "proxies" and rewrites every reference to them: the
// "proxy-groups" ("proxies" lists and "default-selected"), the policy of each rule and sub-rule,
// a node's "dialer-proxy", and the proxy of a DNS server ("address#name"). A node whose flagged
// name another node already has keeps its name, so no two nodes share one. The text is always
// written back by the YAML writer, key order kept, also when nothing changed. Enriching twice
// gives the text of enriching once.
Result<std::string, yaml::YamlError> enrich_flag_emoji(std::string_view source);
// The same, in place on the ordered tree.
void enrich_flag_emoji(yaml::Node& document);

}  // namespace korvalen::import
