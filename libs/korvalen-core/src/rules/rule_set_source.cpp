/*
 * Fetches rule-set text, reads it into a list of checked entries, and converts such entries into
 * sing-box headless rules. A download validates the URL, gets the body and hands it to the parser,
 * which accepts a YAML payload list or plain lines and keeps the entries as text. Parsing,
 * checking and converting all run through one converter class, so an entry that passes the check
 * also converts. Converted rules come out singly, as JSON, or packed into a list that stores all
 * their texts in one shared string.
 */
#include "korvalen/rules/rule_set_source.h"

#include <algorithm>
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

// The DNS limits for a name in text form and for one label of it.
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A plain code, so that the converter builds no message; the text is made only when a caller
// reports the fault.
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
      // Left to the return below, which also gives the function a value on every path.
      break;
  }
  return text::pick(kNotConvertible);
}

// text::trim_white_space, without decoding when both ends are printable ASCII other than a
// space, which no white space character begins or ends with: the common case.
std::string_view trim(std::string_view text) {
  // Bytes of 0x80 and above fail one of the two tests whether char is signed or not, so text that
  // ends in a no-break space takes the full trim.
  const auto printable = [](char c) { return c > ' ' && c < 0x7F; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  return text::trim_white_space(text);
}

// Where a converted rule goes: its key and port, and its text appended to `text`.
struct RuleOut {
  std::string_view key;
  std::optional<std::uint16_t> port;
  std::string* text = nullptr;
};

void append_lower_ascii(std::string_view text, std::string& out) {
  // Works on ASCII letters alone and ignores the locale; other bytes pass through unchanged.
  for (const char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The one condition of a headless rule: a key and either a text or a port number.
// Where `out` is null only the checks run; parsing a rule set checks every entry and keeps no
// rule.
class EntryConverter {
 public:
  explicit EntryConverter(RuleOut* out) : out_(out) {}

  // Domain and IP sets hold bare values, while the remaining behavior expects "TYPE,value". Only
  // the first comma splits, so a trailing option such as ",no-resolve" stays in the value and is
  // refused as an extra parameter.
  std::optional<EntryFault> convert(RuleSetBehavior behavior, std::string_view entry) {
    if (behavior == RuleSetBehavior::Domain) return convert_domain(entry);
    if (behavior == RuleSetBehavior::IpCidr) return convert_typed("IP-CIDR", entry);
    const std::size_t comma = entry.find(',');
    if (comma == std::string_view::npos) return EntryFault::MissingType;
    return convert_typed(trim(entry.substr(0, comma)), trim(entry.substr(comma + 1)));
  }

 private:
  // Letter case never changes whether a domain is valid, so the checks read the entry as given
  // and only the rule's text is lower-cased.
  std::optional<EntryFault> convert_domain(std::string_view entry) {
    // The forms are tried from the most specific prefix on. "+.A.test" becomes domain_suffix
    // "a.test", ".a.test" becomes a regex for subdomains only, "*.a.test" a regex for exactly one
    // more label, and "a.test" an exact domain. A mix such as "+.*.a.test" fits none of them,
    // because "+" is not a valid label, and ends as BadDomain.
    if (entry.starts_with("+.") && is_valid_domain(entry.substr(2))) {
      if (out_) append_lower_ascii(entry.substr(2), *start("domain_suffix"));
      return std::nullopt;
    }
    if (entry.starts_with(".") && is_valid_domain(entry.substr(1))) {
      if (out_) subdomain_pattern(entry.substr(1), *start("domain_regex"));
      return std::nullopt;
    }
    if (is_wildcard(entry)) {
      if (out_) wildcard_pattern(entry, *start("domain_regex"));
      return std::nullopt;
    }
    if (is_valid_domain(entry)) {
      if (out_) append_lower_ascii(entry, *start("domain"));
      return std::nullopt;
    }
    return EntryFault::BadDomain;
  }

  // A star has to be a whole label: "*.a.test" and "a.*.test" pass, "a*.test" does not. The length
  // limit applies to the entry as a whole, and each remaining label must be a valid domain by
  // itself.
  static bool is_wildcard(std::string_view entry) {
    if (entry.size() > kMaxDomainBytes || entry.find('*') == std::string_view::npos) return false;
    bool any_star = false;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = entry.find('.', start);
      // For the last label `dot` is npos; the length is then far too large and substr cuts it at
      // the end of the entry.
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

  // ^.+\.{domain}$ with the domain lower-cased and each '.' written "\.".
  static void subdomain_pattern(std::string_view domain, std::string& pattern) {
    pattern += "^.+\\.";
    for (const char c : domain) {
      // A dot is the only character of a valid domain with a special meaning in a regex, so
      // nothing else needs an escape. "A.test" gives ^.+\.a\.test$, which does not match the bare
      // domain itself.
      if (c == '.') pattern += '\\';
      pattern += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    pattern += '$';
  }

  static void wildcard_pattern(std::string_view entry, std::string& pattern) {
    pattern += '^';
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = entry.find('.', start);
      const std::string_view label = entry.substr(start, dot - start);
      if (label == "*") {
        // One star stands for exactly one label: "*.a.test" gives ^[^.]+\.a\.test$, and "*" alone
        // gives ^[^.]+$, a name without dots.
        pattern += "[^.]+";
      } else {
        append_lower_ascii(label, pattern);
      }
      if (dot == std::string_view::npos) break;
      pattern += "\\.";
      start = dot + 1;
    }
    pattern += '$';
  }

  std::optional<EntryFault> convert_typed(std::string_view type, std::string_view value) {
    // Applies to IP sets too, where the entry itself is the value.
    if (value.empty() || detail::holds_comma_or_control(value)) return EntryFault::BadValue;
    // Type names are matched in upper case only, and values keep their letter case, unlike in a
    // domain set. A malformed domain or range is reported as NotConvertible here, not as
    // BadDomain.
    if (type == "DOMAIN") return text_if(is_valid_domain(value), "domain", value);
    if (type == "DOMAIN-SUFFIX") return text_if(is_valid_domain(value), "domain_suffix", value);
    if (type == "DOMAIN-KEYWORD") return text_if(true, "domain_keyword", value);
    // Both types lead to the same key and the same check, so either one accepts IPv4 and IPv6
    // ranges.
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
    // A fault returns before anything is written, so a refused entry adds no text to the output.
    if (!valid) return EntryFault::NotConvertible;
    if (out_) *start(key) += value;
    return std::nullopt;
  }

  std::optional<EntryFault> port_rule(std::string_view key, std::string_view value) {
    // One leading plus sign is accepted: "+443" is 443, while "++443" fails on its second sign. A
    // range such as "80-90" fails on the hyphen.
    if (value.starts_with("+")) value.remove_prefix(1);
    if (value.empty()) return EntryFault::BadPort;
    std::uint32_t port = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return EntryFault::BadPort;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so the number stays at or below 655359 and cannot overflow
      // however long the input is. Leading zeros are harmless: "0080" is 80.
      if (port > 65535) return EntryFault::BadPort;
    }
    if (port < 1 || port > 65535) return EntryFault::BadPort;
    if (out_) {
      out_->key = key;
      out_->port = static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
  }

  // The text of a rule with `key`, to append to.
  std::string* start(std::string_view key) {
    // Needs a non-null `out_`; the callers test it first.
    out_->key = key;
    return out_->text;
  }

  RuleOut* out_;
};

// Plain lines: "\r\n" or "\n" ends a line; blank lines and "#" or "//" comments are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Steps over the line and its "\n"; a last line without one uses up the rest of the text,
    // which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    entries.push_back(line);
  }
  return entries;
}

}  // namespace

// Returns the URL in the parser's normalized form, without surrounding white space and fragment,
// so the result can differ from the input.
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
  // Whether a host exists is tested before it is read. A user name or a password alone is enough
  // for refusal.
  if (!web || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
      !parsed->password.empty()) {
    return unexpected(text::pick(kNotHttpUrl));
  }
  // A fragment is not part of an HTTP request, so dropping it does not change what is fetched.
  parsed->fragment.reset();
  return parsed->href();
}

Result<std::vector<std::string>, std::string> download_rule_set(
    std::string_view url, RuleSetBehavior behavior, const RuleSetDownloadOptions& options) {
  platform::HttpRequest request;
  request.url = KV_TRY(validate_rule_set_url(url));
  // The subscription fetch's user agent: some hosts refuse requests that carry none.
  request.user_agent = std::string(import::kSubscriptionUserAgent);
  // Both limits get the same value, so connecting may use up the whole time allowed for the
  // request.
  request.total_timeout = options.timeout;
  request.connect_timeout = options.timeout;
  request.max_redirects = 5;
  request.max_body_bytes = kMaxRuleSetBodyBytes;
  request.extra_ca_file = options.extra_ca_file;

  auto response = platform::http_get(request);
  if (!response) {
    // The kinds are told apart in order: a body over the cap comes first, because a status may
    // have arrived in that case too and it would then be reported as a read failure.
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
  // Checked before parsing, so that a binary file gets one clear message and not an error about
  // some entry.
  if (!text::is_valid_utf8(response->body)) return unexpected(text::pick(kNotUtf8));
  return parse_rule_set(response->body, behavior);
}

Result<std::vector<std::string>, std::string> parse_rule_set(std::string_view text,
                                                             RuleSetBehavior behavior) {
  // Measured before trimming, so surrounding white space counts. The test also covers callers that
  // pass text without a download.
  if (text.size() > kMaxRuleSetTextBytes) return unexpected(text::pick(kTooLarge));
  // Trimmed on both sides of the byte order marks: white space in front would hide a mark, and
  // more may follow it.
  text = text::trim_white_space(text);
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  text = text::trim_white_space(text);

  // The entries point into `text` or into `document`, which outlive them here.
  std::vector<std::string_view> entries;
  // YAML is tried first, without insisting on it. Plain lines such as "a.test" and "b.test" read
  // as one scalar, and a line that starts with "*" can make the read fail; both cases fall through
  // to the line splitter. Only a mapping must have a payload list.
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
  // Counted before duplicates are dropped, so repeated entries use up the limit, while blank and
  // comment lines of a plain list do not.
  if (entries.empty() || entries.size() > kMaxRuleSetEntries) {
    return unexpected(text::pick(kEntryCount));
  }

  std::vector<std::string> kept;
  // Views into the source and not into `kept`, whose strings may move as the vector grows.
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  EntryConverter checker(nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Plain lines are trimmed already, but payload strings arrive as the YAML had them.
    const std::string_view entry = trim(entries[i]);
    if (const auto fault = checker.convert(behavior, entry)) {
      // One bad entry refuses the whole set. The number is the position among the entries, from 1,
      // with duplicates included; for plain lines it can be lower than the line in the file, as
      // skipped lines are not counted.
      return unexpected(text::format(kEntryFailed, {std::to_string(i + 1), fault_text(*fault)}));
    }
    // Keeps the first of equal entries, in order. The comparison is exact, so "A.test" and
    // "a.test" both stay even though a domain set converts them to the same rule.
    if (seen.insert(entry).second) kept.emplace_back(entry);
  }
  return kept;
}

Result<nlohmann::json, std::string> convert_rule_set_entry(RuleSetBehavior behavior,
                                                           std::string_view entry) {
  HeadlessRule rule = KV_TRY(headless_rule(behavior, entry));
  // A port has to be a JSON number, giving {"port": [443]}, while the other keys hold strings, as
  // in {"domain": ["a.test"]}.
  nlohmann::json value =
      rule.port ? nlohmann::json(*rule.port) : nlohmann::json(std::move(rule.text));
  nlohmann::json object = nlohmann::json::object();
  object.emplace(std::string(rule.key), nlohmann::json::array({std::move(value)}));
  return object;
}

Result<HeadlessRule, std::string> headless_rule(RuleSetBehavior behavior, std::string_view entry) {
  HeadlessRule rule;
  // The converter writes straight into the result's text; key and port are copied over once it has
  // succeeded.
  RuleOut out{{}, {}, &rule.text};
  if (const auto fault = EntryConverter(&out).convert(behavior, entry)) {
    return unexpected(fault_text(*fault));
  }
  rule.key = out.key;
  rule.port = out.port;
  return rule;
}

void HeadlessRuleList::reserve(std::size_t rules, std::size_t text_bytes) {
  rules_.reserve(rules);
  texts_.reserve(text_bytes);
}

Result<void, std::string> HeadlessRuleList::add(RuleSetBehavior behavior, std::string_view entry) {
  const std::size_t begin = texts_.size();
  // Points at the shared string, so the entry's text is appended in place without a temporary
  // string.
  RuleOut out{{}, {}, &texts_};
  if (const auto fault = EntryConverter(&out).convert(behavior, entry)) {
    // Cuts the string back to where the last stored rule ended; leftover bytes would otherwise
    // become part of the next rule's text.
    texts_.resize(begin);
    return unexpected(fault_text(*fault));
  }
  close(out.key, out.port);
  return {};
}

// Takes the rule as converted already and repeats no check. The text of a port rule is not stored.
void HeadlessRuleList::add(const HeadlessRule& rule) {
  if (!rule.port) texts_ += rule.text;
  close(rule.key, rule.port);
}

// Turns the text appended since the previous rule into a new one. It must follow each append
// directly, since a rule records only where its text ends.
void HeadlessRuleList::close(std::string_view key, std::optional<std::uint16_t> port) {
  Entry entry;
  // A port rule adds no bytes and repeats the end before it: "a.test", port 443 and "b.test" give
  // the ends 6, 6 and 12.
  entry.end = texts_.size();
  const auto known = std::find(keys_.begin(), keys_.end(), key);
  // Each rule holds a small index in place of the key itself. The converter yields ten different
  // keys, well below the 256 that one byte can number.
  entry.key = static_cast<std::uint8_t>(known - keys_.begin());
  if (known == keys_.end()) keys_.push_back(key);
  if (port) {
    entry.form = 2;
    entry.port = *port;
  } else {
    const std::size_t begin = rules_.empty() ? 0 : rules_.back().end;
    const std::string_view text = std::string_view(texts_).substr(begin);
    // Plain text can stand between JSON quotes as it is. The domain patterns contain backslashes
    // and therefore get form 0, which marks text that needs escaping; form 2 marks a port.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    });
    entry.form = plain ? 1 : 0;
  }
  rules_.push_back(entry);
}

// The index is not checked and must be below the number of rules. The text is a view into the
// shared string, so adding another rule can invalidate it.
HeadlessRuleList::Rule HeadlessRuleList::operator[](std::size_t index) const {
  const Entry& entry = rules_[index];
  Rule rule;
  rule.key = keys_[entry.key];
  if (entry.form == 2) {
    rule.port = entry.port;
    return rule;
  }
  // The text begins where the previous rule ended. For the third rule of the example with ends 6,
  // 6 and 12 that is 6, with length 6.
  const std::size_t begin = index == 0 ? 0 : rules_[index - 1].end;
  rule.text = std::string_view(texts_).substr(begin, entry.end - begin);
  rule.plain = entry.form == 1;
  return rule;
}

bool HeadlessRuleList::holds_key(std::string_view key) const {
  const auto known = std::find(keys_.begin(), keys_.end(), key);
  if (known == keys_.end()) return false;
  // The name is compared with the few distinct keys only; the rules are then scanned by number.
  const auto index = static_cast<std::uint8_t>(known - keys_.begin());
  return std::any_of(rules_.begin(), rules_.end(),
                     [index](const Entry& entry) { return entry.key == index; });
}

Result<void, std::string> check_rule_set_entry(RuleSetBehavior behavior, std::string_view entry) {
  // With a null output the same checks run and no rule is built, so the answer agrees with what a
  // conversion would say.
  if (const auto fault = EntryConverter(nullptr).convert(behavior, entry)) {
    return unexpected(fault_text(*fault));
  }
  return {};
}

// One pass over the bytes: the render checks every cached entry of every rule set.
bool is_valid_domain(std::string_view text) {
  if (text.empty() || text.size() > kMaxDomainBytes) return false;
  std::size_t label = 0;  // bytes of the label so far
  char previous = '.';
  for (const char c : text) {
    if (c == '.') {
      // Refuses an empty label, as in "a..b" or ".a", and a label that ends in a hyphen, as in
      // "a-.b".
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || (c == '-' && label != 0);
      if (!ok || ++label > kMaxLabelBytes) return false;
    }
    previous = c;
  }
  // The last label has no dot behind it, so its end is checked here; "a.b." fails because the
  // label after the final dot is empty.
  return label != 0 && previous != '-';
}

bool is_valid_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view address = text.substr(0, slash);
  std::uint32_t limit = 32;
  // IPv4 is tried first, and only a successful IPv6 read raises the limit, so a prefix length of
  // 33 passes for IPv6 and fails for IPv4.
  if (!detail::parse_dotted_ipv4(address)) {
    if (!detail::parse_ipv6_text(address)) return false;
    limit = 128;
  }
  const auto prefix = detail::parse_prefix_length(text.substr(slash + 1));
  // Address and length are judged separately: address bits set beyond the prefix do not make the
  // range invalid.
  return prefix && *prefix <= limit;
}

}  // namespace korvalen::rules
