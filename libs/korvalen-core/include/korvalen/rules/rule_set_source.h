#pragma once

// Remote rule sets from URL to cached entry list: the URL check, the download, the reading of
// the text (plain lines or a YAML "payload" list) and the per-entry conversion that admits only
// entries both engines read with the same meaning. Error texts are in the message language of
// the moment they are made.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/store/routing_records.h"

namespace korvalen::rules {

inline constexpr std::size_t kMaxRuleSetTextBytes = 2'097'152;
// One byte over the text limit, so that a longer body is told apart from one at the limit.
inline constexpr std::size_t kMaxRuleSetBodyBytes = kMaxRuleSetTextBytes + 1;
inline constexpr std::size_t kMaxRuleSetEntries = 50'000;

// The URL trimmed, parsed as an absolute WHATWG URL and serialised without its fragment.
// Errors: "Invalid rule-set URL"; "Rule sets require an HTTP(S) URL without embedded
// credentials".
Result<std::string, std::string> validate_rule_set_url(std::string_view url);

// Settings tests may change; the program always uses the defaults.
struct RuleSetDownloadOptions {
  std::chrono::milliseconds timeout{30'000};  // the whole request, and the connection alone
  std::string extra_ca_file;                  // tests only: the loopback server's certificate
};

// One GET (five redirects at most, no proxy, the body read up to kMaxRuleSetBodyBytes), then
// parse_rule_set on the body. Blocks for up to the time-out.
Result<std::vector<std::string>, std::string> download_rule_set(
    std::string_view url, store::RuleSetBehavior behavior,
    const RuleSetDownloadOptions& options = {});

// The cached entry list of a rule-set text: entries trimmed, each converted once, duplicates
// dropped (first kept), 1 to kMaxRuleSetEntries entries counted before duplicates go.
Result<std::vector<std::string>, std::string> parse_rule_set(std::string_view text,
                                                             store::RuleSetBehavior behavior);

// The sing-box headless rule of one entry: an object with one key whose value is a one-element
// list, e.g. {"domain_suffix": ["example.com"]} or {"port": [443]}.
Result<nlohmann::json, std::string> convert_rule_set_entry(store::RuleSetBehavior behavior,
                                                           std::string_view entry);

// The same rule as its key (a text of static lifetime) and its one value.
struct HeadlessRule {
  std::string_view key;
  std::string text;                   // when there is no port
  std::optional<std::uint16_t> port;  // "port" and "source_port"
};
Result<HeadlessRule, std::string> headless_rule(store::RuleSetBehavior behavior,
                                                std::string_view entry);

// The headless rules of a whole list in one block of text, without a string per rule: a rule
// set's 50,000 rules cost a few allocations rather than one each.
class HeadlessRuleList {
 public:
  struct Rule {
    std::string_view key;               // of static lifetime, as HeadlessRule's
    std::string_view text;              // when there is no port
    std::optional<std::uint16_t> port;  // "port" and "source_port"
    bool plain = false;  // the text is printable ASCII without '"' or '\', written as it is
  };

  void reserve(std::size_t rules, std::size_t text_bytes);
  // Adds the rule of `entry`, or gives headless_rule's error text and adds nothing.
  Result<void, std::string> add(store::RuleSetBehavior behavior, std::string_view entry);
  void add(const HeadlessRule& rule);

  std::size_t size() const { return rules_.size(); }
  Rule operator[](std::size_t index) const;
  // The number of distinct keys, and the index of a rule's key among them.
  std::size_t key_count() const { return keys_.size(); }
  std::string_view key(std::size_t key_index) const { return keys_[key_index]; }
  std::size_t key_index(std::size_t index) const { return rules_[index].key; }
  bool holds_key(std::string_view key) const;
  // The bytes of every rule's text together.
  std::size_t text_bytes() const { return texts_.size(); }

 private:
  struct Entry {
    std::size_t end = 0;  // where the text ends in texts_
    std::uint16_t port = 0;
    std::uint8_t key = 0;
    std::uint8_t form = 0;  // 0 text, 1 plain text, 2 port
  };
  void close(std::string_view key, std::optional<std::uint16_t> port);

  std::string texts_;
  std::vector<Entry> rules_;
  std::vector<std::string_view> keys_;
};

// Exactly the checks of convert_rule_set_entry, with the same error texts, without building the
// rule: the render re-checks every cached entry and needs no rule for mihomo.
Result<void, std::string> check_rule_set_entry(store::RuleSetBehavior behavior,
                                               std::string_view entry);

// 1 to 253 bytes of dot-separated labels of 1 to 63 ASCII letters, digits, '-' or '_', no label
// beginning or ending with '-'.
bool is_valid_domain(std::string_view text);

// A dotted-decimal IPv4 or a standard-form IPv6 address, '/', and a prefix length of at most 32
// or 128 (digits after at most one '+').
bool is_valid_cidr(std::string_view text);

}  // namespace korvalen::rules
