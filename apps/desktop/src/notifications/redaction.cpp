#include "notifications/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "korvalen/text/utf8.h"
#include "korvalen/url/url.h"

namespace korvalen::desktop {
namespace {

constexpr std::string_view kUrlPattern = R"((?i)[a-z][a-z0-9+.-]*://[^\s<>\"']+)";
constexpr std::string_view kBearerPattern = R"((?i)bearer\s+[^\s,;"}]+)";
constexpr std::string_view kKeyValuePattern =
    R"((?i)((?:token|secret|password|passwd|authorization|api[_-]?key)[\"']?\s*[:=]\s*)(?:\"[^\"]*\"|'[^']*'|[^\s,;&}]+))";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// UCP makes \s cover every Unicode white space, not only ASCII.
Code compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  // The patterns are fixed; failing to compile them is a build fault, not a run-time case.
  if (!code) std::abort();
  return code;
}

struct Patterns {
  Code url = compile(kUrlPattern);
  Code bearer = compile(kBearerPattern);
  Code key_value = compile(kKeyValuePattern);
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Every match of `code` in `text` replaced by `replace(match, group1)`.
std::string replace_all(
    const Code& code, const std::string& text,
    const std::function<std::string(std::string_view, std::string_view)>& replace) {
  const MatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  std::string out;
  PCRE2_SIZE start = 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (start <= text.size()) {
    const int found = pcre2_match(code.get(), subject, text.size(), start, 0, data.get(), nullptr);
    if (found < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::string_view whole(text.data() + ovector[0], ovector[1] - ovector[0]);
    std::string_view group;
    if (found > 1 && ovector[2] != PCRE2_UNSET) {
      group = std::string_view(text.data() + ovector[2], ovector[3] - ovector[2]);
    }
    out.append(text, start, ovector[0] - start);
    out += replace(whole, group);
    // None of the patterns matches the empty text, so the search always moves on.
    start = ovector[1];
  }
  if (start < text.size()) out.append(text, start);
  return out;
}

std::string redact_url(std::string_view match) {
  auto url = url::parse_url(match);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->username.empty() ||
      !url->password.empty() || !url->host) {
    return "[redacted URL]";
  }
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin + "/[redacted]";
}

}  // namespace

std::string truncate_chars(std::string text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

std::string redact_secrets(std::string_view input) {
  // The matcher works on UTF-8; texts from engine output may not be.
  std::string text = text::is_valid_utf8(input) ? std::string(input) : text::to_utf8_lossy(input);
  const Patterns& p = patterns();
  text = replace_all(p.url, text,
                     [](std::string_view match, std::string_view) { return redact_url(match); });
  text = replace_all(p.bearer, text,
                     [](std::string_view, std::string_view) { return "Bearer [redacted]"; });
  text = replace_all(p.key_value, text, [](std::string_view, std::string_view key) {
    return std::string(key) + "[redacted]";
  });
  return truncate_chars(std::move(text), kRedactedTextLimit);
}

}  // namespace korvalen::desktop
