/*
 * Turns text into a Url, writes a Url back as text, and splits form-encoded queries into decoded
 * pairs. parse_url decodes the input to code points, strips whitespace and control characters, and
 * runs a state machine over the rest, collecting pieces in one shared buffer that is emptied as
 * each piece is stored. Percent-encoding happens while parsing, so href only joins the stored
 * components with their delimiters. Whether the scheme is in the special table steers backslash
 * handling, the need for a host, default ports and the query's encode set.
 */
#include "korvalen/url/url.h"

#include <cstddef>
#include <cstdint>

#include "korvalen/text/percent.h"
#include "url_internal.h"

namespace korvalen::url {

namespace {

using detail::append_percent_encoded;
using detail::EncodeSet;

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

// Matches exactly, so `scheme` must already be lower case, as parse_url makes it. The result
// points into the static table and stays valid; null means a non-special scheme.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const SpecialScheme& special : kSpecialSchemes) {
    if (special.name == scheme) return &special;
  }
  return nullptr;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

char ascii_lower(char32_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Folds only `text`; `lower` must already be in lower case or a match is missed.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

// Dots may arrive percent-encoded, in either case: "%2E" counts as "." here, so encoded dot
// segments cannot stay in the path as ordinary names.
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") ||
         equals_ignoring_ascii_case(segment, "%2e%2e");
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is C3 A9: C3 counts and
// A9 does not, giving 1.
std::size_t count_code_points(std::string_view utf8) {
  std::size_t count = 0;
  for (const char byte : utf8) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Lies above U+10FFFF, the last code point, so no decoded character can be mistaken for the end of
// input.
constexpr char32_t kEof = 0xFFFFFFFF;

UrlError failure(std::string message) { return UrlError{std::move(message)}; }

}  // namespace

bool Url::is_special() const { return find_special(scheme) != nullptr; }

// Removes the brackets from an IPv6 host, so "[::1]" gives "::1". An absent host and an empty one
// both give an empty string.
std::string Url::host_unbracketed() const {
  if (!host) return {};
  if (host_kind == HostKind::Ipv6 && host->size() >= 2 && host->front() == '[' &&
      host->back() == ']') {
    return host->substr(1, host->size() - 2);
  }
  return *host;
}

// User information and port are written only when there is a host. The "/." put before a path such
// as "//b" vanishes on parsing: "x:/.//b" drops the single-dot segment and yields the path "//b"
// again.
std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    // A password without a user name still needs the separator, giving ":p@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (path.starts_with("//")) {
    // Without a host, "//" at the start of the path would read back as an authority.
    out += "/.";
  }
  out += path;
  // Tests presence, not emptiness: a query that is present but empty keeps its "?", and the
  // fragment below keeps its "#" in the same way.
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

Result<Url, UrlError> parse_url(std::string_view raw_input) {
  // The standard parses scalar values: bytes that are no UTF-8 become U+FFFD, as they do when
  // a text reaches a browser's parser.
  const std::u32string decoded = detail::decode_utf8(raw_input);
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && decoded[begin] <= 0x20) ++begin;
  while (end > begin && decoded[end - 1] <= 0x20) --end;
  std::u32string input;
  input.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = decoded[i];
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  const SpecialScheme* special = nullptr;
  bool opaque_path = false;
  std::vector<std::string> segments;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  State state = State::SchemeStart;

  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // `--p` in a state cancels this increment, so the next state sees the same character again. The
  // index is signed because stepping back at the first character makes it -1.
  for (std::ptrdiff_t p = 0;; ++p) {
    // The pass at p == n hands the current state kEof, which lets it flush its buffer.
    const char32_t c = p < n ? input[static_cast<std::size_t>(p)] : kEof;
    auto remaining_starts_with = [&](char32_t next) {
      return p + 1 < n && input[static_cast<std::size_t>(p + 1)] == next;
    };
    const bool special_backslash = special != nullptr && c == '\\';

    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = find_special(url.scheme);
          // "file" is in the special table, but parsing rejects it here, before any of its other
          // parts are read.
          if (url.scheme == "file") return korvalen::unexpected(failure("unsupported scheme"));
          if (special != nullptr) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // Anything but a scheme character or ":" means there was no scheme after all; -1
          // restarts at index 0 in NoScheme, which fails.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        // Relative references would need a base URL, and there is none.
        return korvalen::unexpected(failure("missing scheme"));

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last '@' ends the user information; earlier ones belong to it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char32_t code_point : detail::decode_utf8(buffer)) {
            // Only the first ":" separates name from password. The flag outlives an "@", so later
            // text, including further colons, goes to the password.
            if (code_point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username, code_point,
                                   EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
          if (at_sign_seen && buffer.empty()) return korvalen::unexpected(failure("empty host"));
          p -= static_cast<std::ptrdiff_t>(count_code_points(buffer)) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          detail::append_utf8(buffer, c);
        }
        break;

      case State::Host:
        // Colons within brackets belong to an IPv6 address and must not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return korvalen::unexpected(failure("empty host"));
          auto host = detail::parse_host(buffer, special == nullptr);
          if (!host) return korvalen::unexpected(std::move(host).error());
          url.host = std::move(host->serialized);
          url.host_kind = host->kind;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
          --p;
          if (special != nullptr && buffer.empty()) {
            return korvalen::unexpected(failure("empty host"));
          }
          auto host = detail::parse_host(buffer, special == nullptr);
          if (!host) return korvalen::unexpected(std::move(host).error());
          url.host = std::move(host->serialized);
          url.host_kind = host->kind;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          detail::append_utf8(buffer, c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              // Checked after each digit, so `port` is at most 65535 before it is multiplied and
              // cannot overflow 32 bits, however many digits there are.
              if (port > 65535) return korvalen::unexpected(failure("port number out of range"));
            }
            if (special == nullptr || special->default_port != port) {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return korvalen::unexpected(failure("invalid port number"));
        }
        break;

      case State::PathStart:
        if (special != nullptr) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || special_backslash || c == '?' || c == '#') {
          const bool slash = c == '/' || special_backslash;
          if (is_double_dot_segment(buffer)) {
            if (!segments.empty()) segments.pop_back();
            // A dot segment that ends the path leaves an empty segment, which keeps the trailing
            // slash: "/a/b/.." becomes "/a/". With no segment left to remove, ".." has no effect.
            if (!slash) segments.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) segments.emplace_back();
          } else {
            segments.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          append_percent_encoded(buffer, c, EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would be the last character of the URL
          // once those are gone, where it could not survive the trimming of a new parse.
          if (remaining_starts_with('?') || remaining_starts_with('#')) {
            // Only the last space of a run is encoded: "x:a  ?q" gives the path "a %20".
            url.path += "%20";
          } else {
            url.path.push_back(' ');
          }
        } else if (c != kEof) {
          append_percent_encoded(url.path, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          const EncodeSet set = special != nullptr ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (const char32_t code_point : detail::decode_utf8(buffer)) {
            append_percent_encoded(*url.query, code_point, set);
          }
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          detail::append_utf8(buffer, c);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_percent_encoded(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    // Tested after the switch, so a state that stepped back from the end gets its successor
    // another pass with kEof.
    if (p >= n) break;
  }

  if (!opaque_path) {
    for (const std::string& segment : segments) {
      url.path.push_back('/');
      url.path += segment;
    }
  }
  return url;
}

// Keeps the order and any repeated names. Empty pieces are skipped and a missing "=" gives an
// empty value: "a=1&&b" yields ("a", "1") and ("b", ""). A leading "?" is not removed and would
// become part of the first name.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view sequence = query.substr(start, end - start);
    // Moves past the "&"; after the last piece it is size + 1, which ends the loop.
    start = end + 1;
    if (sequence.empty()) continue;
    const std::size_t equals = sequence.find('=');
    std::string name(sequence.substr(0, equals));
    std::string value(equals == std::string_view::npos ? std::string_view{}
                                                       : sequence.substr(equals + 1));
    // Decoding comes after splitting, so an encoded "&" or "=" stays inside its part. "+" is
    // replaced before decoding, so "a+b%2Bc" becomes "a b+c" with its encoded plus kept.
    for (std::string* part : {&name, &value}) {
      for (char& c : *part) {
        if (c == '+') c = ' ';
      }
      *part = detail::replace_invalid_utf8(text::percent_decode_lenient(*part));
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

}  // namespace korvalen::url
