/*
 * Checks and normalises the user's proxy bypass rules, and translates the result into a host list
 * for GNOME. validate_proxy_bypass trims, drops blanks and repeats, and stops with a bilingual
 * message at the first bad rule. gnome_ignore_hosts expects its output, because it recognises the
 * local rule only in the spelling "<local>" that validation produces. There, IPv4 wildcards become
 * CIDR networks and other rules pass through unchanged.
 */
#include "korvalen/render/bypass_list.h"

#include <optional>
#include <set>
#include <string_view>

#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"

namespace korvalen::render {
namespace {

bool is_allowed_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("*-./:[]_").find(c) != std::string_view::npos;
}

// Everything else, a ";" or a space above all, would split or extend the rule once the list is
// joined for the operating system; "-" would read as an option and "empty" as a keyword there.
bool is_valid_rule(std::string_view rule) {
  if (rule.starts_with('-') || text::to_lower_ascii(rule) == "empty") return false;
  for (const char c : rule) {
    if (!is_allowed_byte(c)) return false;
  }
  return true;
}

// "10.*" -> "10.0.0.0/8", "192.168.*.*" -> "192.168.0.0/16"; nothing for any other text.
std::optional<std::string> ipv4_wildcard_network(std::string_view rule) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = rule.find('.', start);
    parts.push_back(rule.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 4) return std::nullopt;
  // Counts the parts before the first "*": 1 for "10.*", 2 for "192.168.*.*".
  std::size_t fixed = 0;
  while (fixed < parts.size() && parts[fixed] != "*") ++fixed;
  if (fixed == 0 || fixed == parts.size()) return std::nullopt;
  for (std::size_t i = fixed; i < parts.size(); ++i) {
    // Fixed parts after a wildcard, as in "10.*.1", cannot be written as one network.
    if (parts[i] != "*") return std::nullopt;
  }
  std::string network;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string_view part = i < fixed ? parts[i] : "0";
    // The three-digit cap comes before std::stoi and keeps it within int range; "010" is refused
    // for its leading zero and "256" for its size.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255) {
      return std::nullopt;
    }
    network += std::string(part) + (i < 3 ? "." : "");
  }
  return network + "/" + std::to_string(fixed * 8);
}

}  // namespace

Result<std::vector<std::string>, std::string> validate_proxy_bypass(
    const std::vector<std::string>& entries) {
  const std::string max_bytes = std::to_string(kMaxProxyBypassRuleBytes);
  std::set<std::string, std::less<>> taken;
  std::vector<std::string> rules;
  for (const std::string& entry : entries) {
    const std::string_view trimmed = text::trim_unicode(entry);
    if (trimmed.empty()) continue;
    if (trimmed.size() > kMaxProxyBypassRuleBytes) {
      return unexpected(text::format({"Proxy bypass rule cannot exceed {} characters: {}",
                                      "绕过规则长度不能超过 {} 个字符：{}"},
                                     {max_bytes, trimmed}));
    }
    std::string rule(trimmed);
    // Tested first because "<" and ">" are not allowed bytes and is_valid_rule would refuse the
    // rule.
    if (text::to_lower_ascii(rule) == "<local>") {
      rule = "<local>";
    } else if (!is_valid_rule(rule)) {
      return unexpected(text::format(
          {"Invalid system proxy bypass rule: {}", "无效的系统代理绕过规则：{}"}, {trimmed}));
    }
    // Repeats are compared without ASCII case; the first spelling stays and a repeat does not
    // count towards the limit.
    if (!taken.insert(text::to_lower_ascii(rule)).second) continue;
    rules.push_back(std::move(rule));
    if (rules.size() > kMaxProxyBypassRules) {
      return unexpected(
          text::format({"At most {} proxy bypass rules are supported", "绕过规则最多支持 {} 条"},
                       {std::to_string(kMaxProxyBypassRules)}));
    }
  }
  return rules;
}

std::vector<std::string> gnome_ignore_hosts(const std::vector<std::string>& rules) {
  std::vector<std::string> hosts;
  std::set<std::string, std::less<>> taken;
  const auto add = [&](std::string host) {
    if (taken.insert(text::to_lower_ascii(host)).second) hosts.push_back(std::move(host));
  };
  for (const std::string& rule : rules) {
    if (rule == "<local>") {
      for (const char* host : {"localhost", "127.0.0.0/8", "::1", "*.local"}) add(host);
    } else if (auto network = ipv4_wildcard_network(rule)) {
      add(std::move(*network));
    } else {
      add(rule);
    }
  }
  return hosts;
}

}  // namespace korvalen::render
