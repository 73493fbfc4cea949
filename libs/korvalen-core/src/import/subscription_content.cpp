#include "korvalen/import/subscription_content.h"

#include <array>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "korvalen/import/profile_content.h"
#include "korvalen/import/share_link.h"
#include "korvalen/import/share_link_decoding.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::import {

using store::CoreError;
using text::Bilingual;

namespace {

constexpr Bilingual kTooLarge{"content exceeds 8 MiB", "内容超过 8 MiB"};
constexpr Bilingual kV2rayJson{
    "Detected native V2Ray JSON, which is not supported; use a share-link list instead",
    "检测到 V2Ray 原生 JSON，暂不支持其配置语义；请使用分享链接列表"};
constexpr Bilingual kUnrecognized{
    "unrecognized format; supported: Clash YAML, sing-box JSON, Base64, and share-link lists",
    "无法识别格式；支持 Clash YAML、sing-box JSON、Base64 和分享链接列表"};
constexpr Bilingual kTooManyNodes{"node count exceeds 4096", "节点数量超过 4096"};
constexpr Bilingual kLineFailed{"{} line {} failed to parse: {}", "{} 第 {} 行解析失败：{}"};
constexpr Bilingual kNoNodes{"list contains no nodes", "列表没有节点"};
constexpr Bilingual kNotYaml{"not valid YAML: line {} column {}: {}",
                             "不是有效的 YAML：第 {} 行第 {} 列：{}"};
constexpr Bilingual kNotYamlNowhere{"not valid YAML: {}", "不是有效的 YAML：{}"};

constexpr std::string_view kGroupName = "节点选择";
constexpr std::array<std::string_view, 3> kReservedNames = {kGroupName, "DIRECT", "REJECT"};

Unexpected<CoreError> refuse(const Bilingual& message) {
  return unexpected(share_link_error(text::pick(message)));
}

// White space off both ends, then every leading byte-order mark, then white space again.
std::string_view cleaned(std::string_view content) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::string_view text = text::trim_white_space(content);
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text::trim_white_space(text);
}

enum class Detected { Configuration, V2rayJson, Other };

struct Detection {
  Detected kind = Detected::Other;
  std::optional<yaml::Node> document;     // the cleaned text, read
  std::optional<yaml::YamlError> unread;  // why the cleaned text does not read as YAML
};

// A mapping with "proxies", "proxy-providers" or "outbounds" is a configuration we keep; one
// whose "outbounds" list holds an element with "protocol" is V2Ray's own format.
Detection detect_configuration(std::string_view text) {
  auto document = yaml::read_yaml(text, yaml::kConfigReadLimits);
  if (!document) return {Detected::Other, std::nullopt, std::move(document).error()};
  const yaml::Node& root = document->untagged();
  if (!root.is_mapping()) return {};
  const yaml::Node* outbounds = root.find("outbounds");
  if (!root.find("proxies") && !root.find("proxy-providers") && !outbounds) return {};
  if (outbounds && outbounds->untagged().is_sequence()) {
    for (const yaml::Node& item : outbounds->untagged().items()) {
      const yaml::Node& element = item.untagged();
      if (element.is_mapping() && element.find("protocol")) return {Detected::V2rayJson, {}, {}};
    }
  }
  return {Detected::Configuration, std::move(document).value(), {}};
}

// Whether `text` was meant as YAML: its first line that is neither blank nor a comment is a
// mapping key followed by ":" ("proxies:", "- name: a"), a document marker or a directive, or
// opens a flow collection. A share link ("ss://...") or a Base64 line is none of these.
bool looks_like_yaml(std::string_view text) {
  std::string_view line;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    line = text::trim_white_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.front() != '#') break;
    line = {};
  }
  if (line.starts_with("---") || line.starts_with('%') || line.starts_with('{') ||
      line.starts_with('[')) {
    return true;
  }
  while (line.starts_with("- ") || line == "-") line = text::trim_white_space(line.substr(1));
  std::size_t colon = 0;
  if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
    const std::size_t close = line.find(line.front(), 1);
    if (close == std::string_view::npos) return false;
    colon = line.find_first_not_of(" \t", close + 1);
    if (colon == std::string_view::npos || line[colon] != ':') return false;
  } else {
    constexpr std::string_view kIndicators = "#&*!|>%@`,?:";
    if (line.empty() || kIndicators.find(line.front()) != std::string_view::npos) return false;
    for (colon = line.find(':'); colon != std::string_view::npos;
         colon = line.find(':', colon + 1)) {
      if (colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t') break;
    }
    if (colon == std::string_view::npos) return false;
    if (line.substr(0, colon).find("://") != std::string_view::npos) return false;
  }
  return colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t';
}

CoreError not_yaml(const yaml::YamlError& error) {
  if (error.line == 0) return CoreError::yaml(text::format(kNotYamlNowhere, {error.message}));
  return CoreError::yaml(text::format(
      kNotYaml, {std::to_string(error.line), std::to_string(error.column), error.message}));
}

// Whether `content` is `text` (its cleaned form) followed by line breaks only. Line breaks after
// the last line change neither whether a text reads nor the shape it reads as, so the reading
// of `text` serves for `content` too.
bool only_line_breaks_cleaned(std::string_view content, std::string_view text) {
  if (content.data() != text.data()) return false;
  return content.substr(text.size()).find_first_not_of("\r\n") == std::string_view::npos;
}

bool is_reserved(std::string_view name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

// The link's own name, or "Node"; then " (2)", " (3)" ... until it is neither reserved nor
// taken by an earlier node of the list.
std::string unique_name(const nlohmann::json& proxy, std::unordered_set<std::string>& used) {
  const auto name = proxy.find("name");
  const std::string base =
      name != proxy.end() && name->is_string() && !name->get_ref<const std::string&>().empty()
          ? name->get<std::string>()
          : std::string("Node");
  std::string candidate = base;
  for (int k = 2; is_reserved(candidate) || used.contains(candidate); ++k) {
    candidate = base + " (" + std::to_string(k) + ")";
  }
  used.insert(candidate);
  return candidate;
}

Result<nlohmann::json, CoreError> parse_link_lines(std::string_view list, std::string_view label) {
  nlohmann::json proxies = nlohmann::json::array();
  std::unordered_set<std::string> used;
  std::size_t line_number = 0;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    ++line_number;
    const std::string_view trimmed = text::trim_white_space(line);
    if (trimmed.empty()) continue;
    if (proxies.size() >= kMaxListNodes) return refuse(kTooManyNodes);

    auto proxy = parse_share_link(trimmed);
    if (!proxy) {
      return unexpected(share_link_error(text::format(
          kLineFailed, {label, std::to_string(line_number), share_link_reason(proxy.error())})));
    }
    (*proxy)["name"] = unique_name(*proxy, used);
    proxies.push_back(std::move(*proxy));
  }
  return proxies;
}

Result<std::string, CoreError> generated_profile(nlohmann::json proxies) {
  nlohmann::json names = nlohmann::json::array();
  for (const nlohmann::json& proxy : proxies) names.push_back(proxy["name"]);
  nlohmann::json document = nlohmann::json::object();
  document["proxies"] = std::move(proxies);
  document["proxy-groups"] = nlohmann::json::array(
      {{{"name", kGroupName}, {"proxies", std::move(names)}, {"type", "select"}}});
  document["rules"] = nlohmann::json::array({std::string("MATCH,") + std::string(kGroupName)});
  auto written = yaml::write_yaml(document);
  if (!written) return unexpected(CoreError::yaml(written.error().to_string()));
  return std::move(written).value();
}

Result<std::string, CoreError> convert_link_list(std::string_view text) {
  std::string decoded;
  std::string_view list = text;
  std::string_view label = "URI";
  if (text.find("://") == std::string_view::npos) {
    auto base64 = decode_base64_text(text);
    if (!base64) return refuse(kUnrecognized);
    decoded = std::move(base64).value();
    list = decoded;
    label = "Base64";
  }
  nlohmann::json proxies = KV_TRY(parse_link_lines(list, label));
  if (proxies.empty()) return refuse(kNoNodes);
  return generated_profile(std::move(proxies));
}

}  // namespace

Result<std::string, CoreError> parse_subscription_content(std::string_view content) {
  if (content.size() > kMaxContentBytes) return refuse(kTooLarge);
  const std::string_view text = cleaned(content);

  Detection detection = detect_configuration(text);
  switch (detection.kind) {
    case Detected::V2rayJson:
      return refuse(kV2rayJson);
    case Detected::Configuration:
      // A kept text that needed no cleaning, or only lost line breaks at its end, was read
      // already: check that reading, not a second.
      if (only_line_breaks_cleaned(content, text)) {
        KV_TRY_VOID(node_names_of_document(*detection.document));
      } else {
        KV_TRY_VOID(list_profile_node_names(content));
      }
      return std::string(content);
    case Detected::Other:
      break;
  }
  auto generated = convert_link_list(text);
  if (!generated) {
    // A configuration with a typo is no list of links: the reader's reason, with its place,
    // tells the user what to mend.
    if (detection.unread && looks_like_yaml(text)) return unexpected(not_yaml(*detection.unread));
    return unexpected(std::move(generated).error());
  }
  KV_TRY_VOID(list_profile_node_names(*generated));
  return std::move(generated).value();
}

}  // namespace korvalen::import
