#include "korvalen/convert/route_rule_sets.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "korvalen/convert/json_values.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::convert {
namespace {

using Json = nlohmann::json;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_code(std::string_view code, std::size_t max_bytes, std::string_view marks) {
  if (code.empty() || code.size() > max_bytes || !is_ascii_alnum(code.front())) return false;
  for (const char c : code) {
    if (!is_ascii_alnum(c) && marks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// How a remote set is downloaded. sing-box 1.14 deprecates "download_detour" and the implicit
// client that a set without "http_client" gets, and refuses a detour to the plain "DIRECT"
// outbound ("detour to an empty direct outbound makes no sense"): a direct download is a client
// without a detour, whose names the direct DNS server resolves, as the "DIRECT" outbound's are.
Json download_client(std::string_view detour) {
  if (detour == "DIRECT") return {{"domain_resolver", "local-dns"}};
  return {{"detour", std::string(detour)}};
}

Json remote_definition(std::string_view tag, std::string_view file, std::string_view detour) {
  Json definition = {{"type", "remote"},
                     {"tag", std::string(tag)},
                     {"format", "binary"},
                     {"url", std::string(kGeoRuleSetBaseUrl) + std::string(file)},
                     {"update_interval", "24h"}};
  definition["http_client"] = download_client(detour);
  return definition;
}

}  // namespace

std::optional<std::string> geo_rule_set_file(std::string_view tag) {
  if (tag.starts_with("geoip-") && is_geoip_code(tag.substr(6))) {
    return "geo/geoip/" + std::string(tag.substr(6)) + ".srs";
  }
  if (tag.starts_with("geosite-") && is_geosite_code(tag.substr(8))) {
    return "geo/geosite/" + std::string(tag.substr(8)) + ".srs";
  }
  return std::nullopt;
}

nlohmann::json local_rule_set_definition(std::string_view tag, std::string_view path) {
  return Json{{"type", "local"},
              {"tag", std::string(tag)},
              {"format", "binary"},
              {"path", std::string(path)}};
}

bool is_geoip_code(std::string_view code) { return is_code(code, 64, "-_"); }
bool is_geosite_code(std::string_view code) { return is_code(code, 128, "!-@_"); }

Result<nlohmann::json, ConvertError> rule_set_definition(std::string_view tag,
                                                         std::string_view detour) {
  if (const auto file = geo_rule_set_file(tag)) return remote_definition(tag, *file, detour);
  if (tag.starts_with("geoip-")) {
    return unexpected(ConvertError::parse(
        text::pick({"Invalid GEOIP rule-set payload", "规则集 GEOIP 参数包含非法字符"})));
  }
  if (tag.starts_with("geosite-")) {
    return unexpected(ConvertError::parse(
        text::pick({"Invalid GEOSITE rule-set payload", "规则集 GEOSITE 参数包含非法字符"})));
  }
  return local_rule_set_definition(tag, std::string(tag) + ".srs");
}

namespace {

// The definitions of the tags `for_each_tag` hands over, one per distinct tag, in order of first
// reference.
template <typename ForEachTag>
Result<std::vector<nlohmann::json>, ConvertError> definitions_of(std::string_view detour,
                                                                 ForEachTag&& for_each_tag) {
  std::vector<Json> definitions;
  std::set<std::string_view> seen;
  std::optional<ConvertError> failure;
  for_each_tag([&](std::string_view tag) {
    if (failure || !seen.insert(tag).second) return;
    auto definition = rule_set_definition(tag, detour);
    if (!definition) {
      failure = std::move(definition).error();
      return;
    }
    definitions.push_back(std::move(*definition));
  });
  if (failure) return unexpected(std::move(*failure));
  return definitions;
}

}  // namespace

Result<std::vector<nlohmann::json>, ConvertError> collect_route_rule_sets(
    const std::vector<nlohmann::json>& rules, std::string_view detour) {
  return definitions_of(detour, [&rules](const auto& take) {
    for (const Json& rule : rules) {
      const Json* tags = find_key(rule, "rule_set");
      if (tags == nullptr || !tags->is_array()) continue;
      for (const Json& tag : *tags) {
        if (tag.is_string()) take(tag.get_ref<const std::string&>());
      }
    }
  });
}

Result<std::vector<nlohmann::json>, ConvertError> collect_route_rule_sets(
    const std::vector<RouteRule>& rules, std::string_view detour) {
  return definitions_of(detour, [&rules](const auto& take) {
    for (const RouteRule& rule : rules) {
      if (const auto tag = rule.rule_set_tag()) take(*tag);
    }
  });
}

}  // namespace korvalen::convert
