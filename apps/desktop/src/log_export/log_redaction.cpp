/*
 * Reduces a core log line to a short summary by recognising a few known shapes and copying words
 * from the constant tables below. redact_core_log_line takes off the level, then tries the
 * connection form, a connection phrase and a failure reason in that order, and the first that fits
 * decides the result. The helpers that supply the words return table entries or literals, not
 * pieces of the input, which keeps input text out of the summary. redact_log_selection checks the
 * size of the whole selection before it applies this line by line.
 */
#include "log_export/log_redaction.h"

#include <array>
#include <optional>
#include <utility>

namespace korvalen::desktop {
namespace {

constexpr std::array<std::string_view, 4> kLevels = {"debug", "info", "warning", "error"};
constexpr std::array<std::string_view, 4> kNetworks = {"TCP", "UDP", "TUN", "MIXED"};
constexpr std::array<std::string_view, 13> kRuleTypes = {
    "Match",   "GeoIP",       "Domain",      "IPCIDR",       "GeoSite",
    "IPCIDR6", "RuleSet",     "DstPort",     "SrcPort",      "ProcessName",
    "ProcessPath", "DomainSuffix", "DomainKeyword"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDirections = {{
    {"inbound connection from ", "inbound"},
    {"inbound connection to ", "inbound"},
    {"outbound connection to ", "outbound"},
    {"inbound packet connection from ", "inbound"},
    {"outbound packet connection to ", "outbound"},
}};
constexpr std::array<std::string_view, 6> kReasons = {
    "timeout", "connection refused", "network unreachable", "dns", "tls", "authentication"};

// "[word] " at the start of `text` with one of `words`: the word.
template <std::size_t N>
std::optional<std::string_view> bracketed_prefix(std::string_view text,
                                                 const std::array<std::string_view, N>& words) {
  for (std::string_view word : words) {
    // The 3 stands for the two brackets and the space, so "[info] " needs 7 characters for a word
    // of 4. The comparison is exact, so a level in capitals is not recognised and stays in the
    // body.
    if (text.size() >= word.size() + 3 && text[0] == '[' &&
        text.substr(1, word.size()) == word && text.substr(word.size() + 1, 2) == "] ") {
      return word;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Takes the word after the first " match ", up to a space, tab or opening parenthesis: " match
// GeoIP(CN)" gives GeoIP. The whole word must equal a table entry; a prefix test would turn
// DomainSuffix into Domain.
std::string_view rule_type_of(std::string_view segment) {
  constexpr std::string_view kMatch = " match ";
  const auto at = segment.find(kMatch);
  if (at == std::string_view::npos) return "unknown";
  std::string_view word = segment.substr(at + kMatch.size());
  word = word.substr(0, word.find_first_of(" \t("));
  for (std::string_view kept : kRuleTypes) {
    if (word == kept) return kept;
  }
  return "unknown";
}

// Matches the whole trimmed text, so a node name that merely contains DIRECT is still redacted, as
// is the empty text of a line without " using ".
std::string_view policy_of(std::string_view text) {
  if (text == "DIRECT") return "DIRECT";
  if (text == "REJECT" || text == "REJECT-DROP") return "REJECT";
  return "[outbound redacted]";
}

// The connection form, or none when the body has no arrow.
std::optional<std::string> connection_summary(std::string_view level, std::string_view network,
                                              std::string_view body) {
  const auto arrow = body.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view after = body.substr(arrow + 3);
  constexpr std::string_view kUsing = " using ";
  const auto using_at = after.find(kUsing);
  // The rule is looked for before " using " so that a policy name holding " match " cannot be read
  // as the rule.
  const std::string_view rule_segment =
      using_at == std::string_view::npos ? after : after.substr(0, using_at);
  const std::string_view policy_text =
      using_at == std::string_view::npos ? std::string_view()
                                         : trim(after.substr(using_at + kUsing.size()));
  // At level info, "[TCP] a --> b match GeoIP(CN) using DIRECT" becomes "[info] [TCP] [target
  // redacted] match GeoIP using DIRECT".
  std::string summary = "[";
  summary.append(level).append("] [").append(network).append("] [target redacted] match ");
  summary.append(rule_type_of(rule_segment)).append(" using ").append(policy_of(policy_text));
  return summary;
}

std::string reason_of(std::string_view body) {
  std::string lowered(body);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Table order decides when several reasons occur: "dns lookup timeout" gives "timeout", because
  // that entry comes before "dns".
  for (std::string_view reason : kReasons) {
    if (lowered.find(reason) != std::string::npos) return std::string(reason);
  }
  return "details omitted";
}

}  // namespace

std::string redact_core_log_line(std::string_view line) {
  std::string_view level = "unknown";
  std::string_view body = line;
  if (const auto found = bracketed_prefix(line, kLevels)) {
    level = *found;
    body = line.substr(found->size() + 3);
  }
  // The network prefix is left in the body, since the summary is built from what follows the
  // arrow. A line with a network but no arrow falls through to the phrases below.
  if (const auto network = bracketed_prefix(body, kNetworks)) {
    if (auto summary = connection_summary(level, *network, body)) return std::move(*summary);
  }
  for (const auto& [phrase, direction] : kDirections) {
    if (body.find(phrase) == std::string_view::npos) continue;
    std::string summary = "[";
    summary.append(level).append("] ").append(direction).append(" connection [endpoint redacted]");
    return summary;
  }
  std::string summary = "[";
  summary.append(level).append("] [").append(reason_of(body)).append("]");
  return summary;
}

Result<std::string, std::string> redact_log_selection(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  // Tested before any line is processed, so a refusal costs no redaction work. A selection exactly
  // at a limit is accepted, and the line feeds added later are not counted.
  if (lines.size() > kMaxRedactedLines || bytes > kMaxRedactedBytes) {
    return unexpected(std::string(kLogSelectionTooLarge));
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += redact_core_log_line(lines[i]);
  }
  return joined;
}

}  // namespace korvalen::desktop
