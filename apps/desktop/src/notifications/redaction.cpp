#include "notifications/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>

#include "korvalen/text/unicode.h"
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

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// 8-4-4-4-12 hexadecimal digits, the form of a UUID a panel gives its users.
bool holds_uuid(std::string_view segment) {
  constexpr std::string_view kForm = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  for (std::size_t at = 0; at + kForm.size() <= segment.size(); ++at) {
    bool matches = true;
    for (std::size_t i = 0; i < kForm.size() && matches; ++i) {
      const char c = segment[at + i];
      matches = kForm[i] == '-' ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (matches) return true;
  }
  return false;
}

// Whether a path segment looks like a credential rather than a name: a UUID, or a run of
// letters and digits too long and too mixed for a word, a version or a file name (a panel's
// subscription link carries its token there). Public download paths are names and versions
// ("meta-rules-dat", "v1.19.30", "mihomo-linux-amd64-v1.19.30.gz") and stay readable.
bool looks_like_token(std::string_view segment) {
  if (holds_uuid(segment)) return true;
  std::size_t run = 0;
  bool letter = false;
  bool digit = false;
  for (std::size_t at = 0; at <= segment.size(); ++at) {
    const char c = at < segment.size() ? segment[at] : '\0';
    if (is_ascii_alnum(c)) {
      ++run;
      letter = letter || !(c >= '0' && c <= '9');
      digit = digit || (c >= '0' && c <= '9');
      continue;
    }
    if (run >= 24 || (run >= 12 && letter && digit)) return true;
    run = 0;
    letter = digit = false;
  }
  return false;
}

// A segment named for a secret: the segment after it is one.
bool names_a_secret(std::string_view segment) {
  const std::string lower = text::to_lower_ascii(segment);
  for (const std::string_view name :
       {"token", "secret", "password", "passwd", "key", "apikey", "api_key", "api-key", "auth"}) {
    if (lower == name) return true;
  }
  return false;
}

// The path as written, each segment that carries a credential replaced.
std::string redact_path(std::string_view path) {
  std::string out;
  bool after_secret_name = false;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    const bool secret = !segment.empty() && (after_secret_name || looks_like_token(segment));
    out += secret ? std::string_view("[redacted]") : segment;
    after_secret_name = names_a_secret(segment);
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Every value of the query replaced, its names kept: a query is where a subscription's token
// is most often put, under any name.
std::string redact_query(std::string_view query) {
  std::string out;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (const std::size_t equals = item.find('='); equals != std::string_view::npos) {
      out += item.substr(0, equals + 1);
      if (equals + 1 < item.size()) out += "[redacted]";
    } else if (!item.empty()) {
      out += "[redacted]";
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Sentence punctuation after an address is not part of it.
std::size_t trailing_punctuation(std::string_view match) {
  std::size_t count = 0;
  while (count < match.size() &&
         std::string_view(".,;:!?)]}").find(match[match.size() - 1 - count]) !=
             std::string_view::npos) {
    ++count;
  }
  return count;
}

// An http(s) address keeps its host, port and path, which say what was fetched; its user info,
// the values of its query, its fragment and every path segment that carries a credential are
// replaced. An address of any other scheme (a share link holds its whole credential) is
// replaced whole.
std::string redact_url(std::string_view whole) {
  const std::size_t cut = trailing_punctuation(whole);
  const std::string_view match = whole.substr(0, whole.size() - cut);
  auto url = url::parse_url(match);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) {
    return "[redacted URL]";
  }
  // The parts as written: after "://" the authority runs to the first "/", "?" or "#".
  std::string_view rest = match.substr(match.find("://") + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#\\"), rest.size());
  const bool has_user_info = rest.substr(0, authority_end).find('@') != std::string_view::npos;
  if (has_user_info != (!url->username.empty() || !url->password.empty())) return "[redacted URL]";
  rest.remove_prefix(authority_end);
  std::string out = url->scheme;
  out += "://";
  if (has_user_info) out += "[redacted]@";
  out += *url->host;
  if (url->port) {
    out += ':';
    out += std::to_string(*url->port);
  }
  const std::size_t fragment = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, fragment);
  const std::size_t query = before_fragment.find('?');
  out += redact_path(before_fragment.substr(0, query));
  if (query != std::string_view::npos) {
    out += '?';
    out += redact_query(before_fragment.substr(query + 1));
  }
  if (fragment != std::string_view::npos) {
    out += rest.size() > fragment + 1 ? "#[redacted]" : "#";
  }
  return out + std::string(whole.substr(whole.size() - cut));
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
