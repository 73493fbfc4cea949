/*
 * Parses a version by cutting the text from the back, build metadata first, then the pre-release,
 * then the three numbers, and refuses the whole text as soon as one piece breaks a rule.
 * Comparison runs the other way, from the major number to the build list, and stops at the first
 * difference. Both identifier lists go through the same ordering.
 */
#include "updates/release_version.h"

#include <algorithm>
#include <charconv>

namespace korvalen::desktop {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Refusing leading zeros leaves each number one spelling. from_chars reports a value above 64 bits
// as an error, so an overflow refuses the text instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                          bool numeric_strict) {
  std::vector<std::string> identifiers;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // The empty test covers a leading, doubled or trailing dot: "rc." leaves an empty rest for the
    // second round, which is refused.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return std::nullopt;
    }
    // Build metadata is parsed with false here and may hold a part such as 007; in a pre-release
    // the same part is refused.
    if (numeric_strict && is_digits(part) && !parse_number(part)) return std::nullopt;
    identifiers.emplace_back(part);
    if (dot == std::string_view::npos) return identifiers;
    text.remove_prefix(dot + 1);
  }
}

// Pre-release numbers have no leading zeros, so the longer one is larger and equal lengths compare
// digit by digit without conversion: 9 comes before 10, where text order would put 10 first.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less
                                               : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
  }
  // When the shared identifiers are equal the length decides: rc comes before rc.1.
  return a.size() <=> b.size();
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  ReleaseVersion version;
  // The plus is cut off before the dash is looked for, because build metadata may contain dashes:
  // 1.2.3+a-b has no pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    // The last round has no dot to skip; without the limit, remove_prefix would run past the end.
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  if (!text.empty()) return std::nullopt;
  return version;
}

std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (const auto order = a.major <=> b.major; order != 0) return order;
  if (const auto order = a.minor <=> b.minor; order != 0) return order;
  if (const auto order = a.patch <=> b.patch; order != 0) return order;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto order = compare_lists(a.pre_release, b.pre_release); order != 0) return order;
  // Reached only when numbers and pre-releases are equal. Build metadata still counts, so
  // is_newer_release accepts 1.2.3+1 over 1.2.3.
  return compare_lists(a.build, b.build);
}

bool is_newer_release(std::string_view offered, std::string_view running) {
  const auto a = parse_release_version(offered);
  const auto b = parse_release_version(running);
  return a && b && compare_release_versions(*a, *b) == std::strong_ordering::greater;
}

}  // namespace korvalen::desktop
