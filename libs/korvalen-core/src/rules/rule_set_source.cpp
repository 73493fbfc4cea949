#include "korvalen/rules/rule_set_source.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>

#include "korvalen/import/subscription_fetch.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/render/target_names.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/text/utf8.h"
#include "korvalen/url/url.h"
#include "korvalen/yaml/yaml.h"
#include "rule_text.h"

namespace korvalen::rules {

using store::RuleSetBehavior;

namespace {

constexpr text::Bilingual kInvalidUrl{"Invalid rule-set URL", "规则集 URL 无效"};
constexpr text::Bilingual kNotHttpUrl{
    "Rule sets require an HTTP(S) URL without embedded credentials",
    "规则集仅支持不含用户凭据的 HTTP(S) URL"};
constexpr text::Bilingual kHttpStatus{"Rule-set download failed: HTTP {}",
                                      "规则集下载失败：HTTP {}"};
constexpr text::Bilingual kNoStatus{"Rule-set download failed: {}", "规则集下载失败：{}"};
constexpr text::Bilingual kReadFailed{"Failed to read rule set", "规则集读取失败"};
constexpr text::Bilingual kNotUtf8{
    "Rule set is not UTF-8 text (binary MRS/SRS formats are not supported)",
    "规则集不是 UTF-8 文本（不支持 MRS/SRS 二进制）"};
constexpr text::Bilingual kTooLarge{"Rule set exceeds 2 MiB", "规则集超过 2 MiB"};
constexpr text::Bilingual kBareSequence{"YAML rule sets must be wrapped in `payload`",
                                        "YAML 规则集需要 payload 包装"};
constexpr text::Bilingual kNoPayload{"Rule-set YAML must contain a payload list",
                                     "规则集 YAML 必须包含 payload 列表"};
constexpr text::Bilingual kPayloadNotStrings{"Payload entries must be strings",
                                             "payload 条目必须是字符串"};
constexpr text::Bilingual kEntryCount{"Rule set must contain 1\u201350,000 entries",
                                      "规则集需包含 1\u201350000 条规则"};
constexpr text::Bilingual kEntryFailed{"Rule-set entry {}: {}", "规则集第 {} 条：{}"};
constexpr text::Bilingual kMissingType{"Missing rule type in classical rule set",
                                       "classical 缺少规则类型"};
constexpr text::Bilingual kBadValue{"Rule value is empty or contains unsupported extra parameters",
                                    "规则参数为空或包含不支持的附加参数"};
constexpr text::Bilingual kBadPort{"Invalid port", "端口无效"};
constexpr text::Bilingual kBadDomain{"Invalid domain or wildcard", "域名或通配符无效"};
constexpr text::Bilingual kNotConvertible{
    "Rule type, wildcard, or parameter cannot be converted equivalently across both cores",
    "规则类型、通配符或匹配参数不能在两个内核间等价转换"};

constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

enum class EntryFault { MissingType, BadValue, BadPort, BadDomain, NotConvertible };

std::string fault_text(EntryFault fault) {
  switch (fault) {
    case EntryFault::MissingType:
      return text::pick(kMissingType);
    case EntryFault::BadValue:
      return text::pick(kBadValue);
    case EntryFault::BadPort:
      return text::pick(kBadPort);
    case EntryFault::BadDomain:
      return text::pick(kBadDomain);
    case EntryFault::NotConvertible:
      break;
  }
  return text::pick(kNotConvertible);
}

// The one condition of a headless rule: a key and either a text or a port number.
// Where `out` is null only the checks run; the render re-checks every cached entry for mihomo
// and would otherwise build a rule per entry just to drop it.
class EntryConverter {
 public:
  explicit EntryConverter(HeadlessRule* out) : out_(out) {}

  std::optional<EntryFault> convert(RuleSetBehavior behavior, std::string_view entry) {
    if (behavior == RuleSetBehavior::Domain) return convert_domain(entry);
    if (behavior == RuleSetBehavior::IpCidr) return convert_typed("IP-CIDR", entry);
    const std::size_t comma = entry.find(',');
    if (comma == std::string_view::npos) return EntryFault::MissingType;
    return convert_typed(text::trim_white_space(entry.substr(0, comma)),
                         text::trim_white_space(entry.substr(comma + 1)));
  }

 private:
  // Letter case never changes whether a domain is valid, so the checks read the entry as given
  // and only the rule's text is lower-cased.
  std::optional<EntryFault> convert_domain(std::string_view entry) {
    if (entry.starts_with("+.") && is_valid_domain(entry.substr(2))) {
      if (out_) set("domain_suffix", text::to_lower_ascii(entry.substr(2)));
      return std::nullopt;
    }
    if (entry.starts_with(".") && is_valid_domain(entry.substr(1))) {
      if (out_) set("domain_regex", "^.+\\." + escape_dots(entry.substr(1)) + "$");
      return std::nullopt;
    }
    if (is_wildcard(entry)) {
      if (out_) set("domain_regex", wildcard_pattern(entry));
      return std::nullopt;
    }
    if (is_valid_domain(entry)) {
      if (out_) set("domain", text::to_lower_ascii(entry));
      return std::nullopt;
    }
    return EntryFault::BadDomain;
  }

  static bool is_wildcard(std::string_view entry) {
    if (entry.size() > kMaxDomainBytes) return false;
    bool any_star = false;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = entry.find('.', start);
      const std::string_view label = entry.substr(start, dot - start);
      if (label == "*") {
        any_star = true;
      } else if (!is_valid_domain(label)) {
        return false;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return any_star;
  }

  static std::string escape_dots(std::string_view domain) {
    std::string escaped;
    for (const char c : text::to_lower_ascii(domain)) {
      if (c == '.') escaped.push_back('\\');
      escaped.push_back(c);
    }
    return escaped;
  }

  static std::string wildcard_pattern(std::string_view entry) {
    std::string pattern = "^";
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = entry.find('.', start);
      const std::string_view label = entry.substr(start, dot - start);
      pattern += label == "*" ? std::string("[^.]+") : text::to_lower_ascii(label);
      if (dot == std::string_view::npos) break;
      pattern += "\\.";
      start = dot + 1;
    }
    return pattern + "$";
  }

  std::optional<EntryFault> convert_typed(std::string_view type, std::string_view value) {
    if (value.empty() || detail::holds_comma_or_control(value)) return EntryFault::BadValue;
    if (type == "DOMAIN") return text_if(is_valid_domain(value), "domain", value);
    if (type == "DOMAIN-SUFFIX") return text_if(is_valid_domain(value), "domain_suffix", value);
    if (type == "DOMAIN-KEYWORD") return text_if(true, "domain_keyword", value);
    if (type == "IP-CIDR" || type == "IP-CIDR6") {
      return text_if(is_valid_cidr(value), "ip_cidr", value);
    }
    if (type == "SRC-IP-CIDR") return text_if(is_valid_cidr(value), "source_ip_cidr", value);
    if (type == "DST-PORT") return port_rule("port", value);
    if (type == "SRC-PORT") return port_rule("source_port", value);
    if (type == "PROCESS-NAME") {
      return text_if(render::is_valid_target_name(value), "process_name", value);
    }
    if (type == "NETWORK") return text_if(value == "tcp" || value == "udp", "network", value);
    return EntryFault::NotConvertible;
  }

  std::optional<EntryFault> text_if(bool valid, std::string_view key, std::string_view value) {
    if (!valid) return EntryFault::NotConvertible;
    if (out_) set(key, std::string(value));
    return std::nullopt;
  }

  std::optional<EntryFault> port_rule(std::string_view key, std::string_view value) {
    if (value.starts_with("+")) value.remove_prefix(1);
    if (value.empty()) return EntryFault::BadPort;
    std::uint32_t port = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return EntryFault::BadPort;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return EntryFault::BadPort;
    }
    if (port < 1 || port > 65535) return EntryFault::BadPort;
    if (out_) {
      out_->key = key;
      out_->port = static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
  }

  void set(std::string_view key, std::string text) {
    out_->key = key;
    out_->text = std::move(text);
  }

  HeadlessRule* out_;
};

// Plain lines: "\r\n" or "\n" ends a line; blank lines and "#" or "//" comments are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    entries.push_back(line);
  }
  return entries;
}

}  // namespace

Result<std::string, std::string> validate_rule_set_url(std::string_view url) {
  const std::string_view trimmed = text::trim_white_space(url);
  auto parsed = url::parse_url(trimmed);
  if (!parsed) {
    // The URL parser leaves file URLs out, though they are URLs; they are refused for their
    // scheme, like every other URL that is not HTTP(S).
    const bool file = text::to_lower_ascii(trimmed.substr(0, 5)) == "file:";
    return unexpected(text::pick(file ? kNotHttpUrl : kInvalidUrl));
  }
  const bool web = parsed->scheme == "http" || parsed->scheme == "https";
  if (!web || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
      !parsed->password.empty()) {
    return unexpected(text::pick(kNotHttpUrl));
  }
  parsed->fragment.reset();
  return parsed->href();
}

Result<std::vector<std::string>, std::string> download_rule_set(
    std::string_view url, RuleSetBehavior behavior, const RuleSetDownloadOptions& options) {
  platform::HttpRequest request;
  request.url = KV_TRY(validate_rule_set_url(url));
  // The subscription fetch's user agent: some hosts refuse requests that carry none.
  request.user_agent = std::string(import::kSubscriptionUserAgent);
  request.total_timeout = options.timeout;
  request.connect_timeout = options.timeout;
  request.max_redirects = 5;
  request.max_body_bytes = kMaxRuleSetBodyBytes;
  request.extra_ca_file = options.extra_ca_file;

  auto response = platform::http_get(request);
  if (!response) {
    const platform::HttpFailure& failure = response.error();
    // The client stops at the cap instead of handing back a cut body; past the cap the text is
    // over the limit whatever it holds.
    if (failure.kind == platform::HttpFailureKind::BodyTooLarge) {
      return unexpected(text::pick(kTooLarge));
    }
    // A status had arrived: the failure came while the body was read.
    if (failure.status != 0) return unexpected(text::pick(kReadFailed));
    return unexpected(text::format(kNoStatus, {platform::http_failure_kind_name(failure.kind)}));
  }
  if (response->status >= 400) {
    return unexpected(text::format(kHttpStatus, {std::to_string(response->status)}));
  }
  if (!text::is_valid_utf8(response->body)) return unexpected(text::pick(kNotUtf8));
  return parse_rule_set(response->body, behavior);
}

Result<std::vector<std::string>, std::string> parse_rule_set(std::string_view text,
                                                             RuleSetBehavior behavior) {
  if (text.size() > kMaxRuleSetTextBytes) return unexpected(text::pick(kTooLarge));
  text = text::trim_white_space(text);
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  text = text::trim_white_space(text);

  // The entries point into `text` or into `document`, which outlive them here.
  std::vector<std::string_view> entries;
  const auto document = yaml::read_yaml(text);
  const yaml::Node* top = document ? &document->untagged() : nullptr;
  if (top != nullptr && top->is_sequence()) return unexpected(text::pick(kBareSequence));
  if (top != nullptr && top->is_mapping()) {
    const yaml::Node* payload = top->find("payload");
    if (payload == nullptr || !payload->untagged().is_sequence()) {
      return unexpected(text::pick(kNoPayload));
    }
    entries.reserve(payload->untagged().items().size());
    for (const yaml::Node& item : payload->untagged().items()) {
      if (!item.untagged().is_string()) return unexpected(text::pick(kPayloadNotStrings));
      entries.push_back(item.untagged().as_string());
    }
  } else {
    entries = split_lines(text);
  }
  if (entries.empty() || entries.size() > kMaxRuleSetEntries) {
    return unexpected(text::pick(kEntryCount));
  }

  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  EntryConverter checker(nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view entry = text::trim_white_space(entries[i]);
    if (const auto fault = checker.convert(behavior, entry)) {
      return unexpected(text::format(kEntryFailed, {std::to_string(i + 1), fault_text(*fault)}));
    }
    if (seen.insert(entry).second) kept.emplace_back(entry);
  }
  return kept;
}

Result<nlohmann::json, std::string> convert_rule_set_entry(RuleSetBehavior behavior,
                                                           std::string_view entry) {
  HeadlessRule rule = KV_TRY(headless_rule(behavior, entry));
  nlohmann::json value =
      rule.port ? nlohmann::json(*rule.port) : nlohmann::json(std::move(rule.text));
  nlohmann::json object = nlohmann::json::object();
  object.emplace(std::string(rule.key), nlohmann::json::array({std::move(value)}));
  return object;
}

Result<HeadlessRule, std::string> headless_rule(RuleSetBehavior behavior, std::string_view entry) {
  HeadlessRule rule;
  if (const auto fault = EntryConverter(&rule).convert(behavior, entry)) {
    return unexpected(fault_text(*fault));
  }
  return rule;
}

Result<void, std::string> check_rule_set_entry(RuleSetBehavior behavior, std::string_view entry) {
  if (const auto fault = EntryConverter(nullptr).convert(behavior, entry)) {
    return unexpected(fault_text(*fault));
  }
  return {};
}

bool is_valid_domain(std::string_view text) {
  if (text.empty() || text.size() > kMaxDomainBytes) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_valid_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view address = text.substr(0, slash);
  std::uint32_t limit = 32;
  if (!detail::parse_dotted_ipv4(address)) {
    if (!detail::parse_ipv6_text(address)) return false;
    limit = 128;
  }
  const auto prefix = detail::parse_prefix_length(text.substr(slash + 1));
  return prefix && *prefix <= limit;
}

}  // namespace korvalen::rules
