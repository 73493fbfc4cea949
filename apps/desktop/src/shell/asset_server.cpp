/*
 * Resolves a request address to an embedded file and builds the response for it. serve_asset
 * drives the work: it cuts and decodes the address, lets asset_key normalise it, tries a row of
 * candidate keys and then chooses the content type. For an HTML body, build_page_policy parses the
 * configured policy into a list of directives, swaps the placeholders in the body for random
 * numbers, adds those numbers and the page's hashes to the list and writes it back as text. The
 * policy text and the rewritten body belong together, because the numbers in one must match the
 * other.
 */
#include "shell/asset_server.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "korvalen/text/percent.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

// Fills eight bytes from the kernel's random source. getrandom may give fewer bytes than asked or
// fail when a signal interrupts it, so the loop counts what has arrived and asks again for the
// rest.
std::uint64_t fresh_nonce() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof(value)) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof(value) - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of whitespace count as one separator, and the `end > at` check keeps trailing whitespace
// from yielding an empty word.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Splits at ";" and takes the first word of each piece as the directive's name: "default-src
// 'self'; img-src data:" gives default-src with {'self'} and img-src with {data:}. Blank pieces,
// such as the one after a closing ";", are dropped. The order is kept, and the last piece ends the
// loop by moving `at` to size + 1.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t at = 0;
  while (at <= policy.size()) {
    std::size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string> words = split_words(policy.substr(at, end - at));
    if (!words.empty()) {
      std::string name = std::move(words.front());
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    at = end + 1;
  }
  return directives;
}

// Inverse of parse_policy apart from whitespace and blank pieces. A directive without sources is
// written as its bare name.
std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) out += " " + source;
  }
  return out;
}

// Replaces each occurrence of `placeholder` with a number of its own.
std::vector<std::uint64_t> replace_placeholders(std::string& document,
                                                std::string_view placeholder) {
  std::vector<std::uint64_t> nonces;
  std::size_t at = 0;
  while ((at = document.find(placeholder, at)) != std::string::npos) {
    const std::string number = std::to_string(nonces.emplace_back(fresh_nonce()));
    document.replace(at, placeholder.size(), number);
    // Continues behind the inserted number, so replaced text is not searched again and the numbers
    // are returned in document order.
    at += number.size();
  }
  return nonces;
}

// Extends the directive `name` with the nonces and with those hashes that match `kind`. For nonce
// 7 and a policy without style-src, the result is "style-src 'self' 'nonce-7'".
void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::uint64_t>& nonces, const std::vector<PolicyHash>& hashes,
                 PolicyHashKind kind) {
  std::vector<std::string> additions;
  for (const std::uint64_t nonce : nonces) {
    additions.push_back("'nonce-" + std::to_string(nonce) + "'");
  }
  for (const PolicyHash& hash : hashes) {
    if (hash.kind == kind) additions.emplace_back(hash.text);
  }
  // With nothing to add the directive must not be created: an empty one would block everything of
  // its kind instead of falling back to default-src.
  if (additions.empty()) return;
  auto found = std::find_if(directives.begin(), directives.end(),
                            [&](const Directive& directive) { return directive.first == name; });
  if (found == directives.end()) {
    directives.emplace_back(std::string(name), std::vector<std::string>{});
    // emplace_back may move the vector's elements, so the iterator has to be taken afresh.
    found = std::prev(directives.end());
  }
  auto& sources = found->second;
  // A new or narrow directive no longer inherits from default-src, so the application's own files
  // are allowed by name here, once.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  sources.insert(sources.end(), additions.begin(), additions.end());
}

// The size check comes first because the subtraction would otherwise wrap around for a short text.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Only `text` is folded, and only for ASCII letters, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Bytes expected at the very start of a body and the type they stand for. Signatures containing
// NUL bytes need an explicit length, since a view made from the plain literal would end at the
// first NUL.
struct Signature {
  std::string_view bytes;
  std::string_view content_type;
};

// The signatures of the file kinds a web UI build can contain; anything else goes by extension.
constexpr std::array<Signature, 11> kSignatures{{
    {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"%PDF-", "application/pdf"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B", "application/gzip"},
    {"OggS", "audio/ogg"},
}};

// Tries the fixed signatures first, then the two forms that need more than a prefix comparison.
// For a body shorter than a signature, substr yields what there is and the comparison fails.
std::optional<std::string_view> sniff(std::string_view body) {
  for (const Signature& signature : kSignatures) {
    if (body.substr(0, signature.bytes.size()) == signature.bytes) return signature.content_type;
  }
  // The four bytes between the two tags hold a length that differs from file to file, so they are
  // skipped. The size check also keeps substr(8, 4) from throwing on a short body.
  if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  // HTML may begin with whitespace, which the binary signatures above do not allow for.
  std::size_t at = 0;
  while (at < body.size() && is_space(body[at])) ++at;
  const std::string_view rest = body.substr(at);
  if (starts_with_ignoring_case(rest, "<!doctype html") ||
      starts_with_ignoring_case(rest, "<html")) {
    return "text/html";
  }
  return std::nullopt;
}

// The comparison is case-sensitive. A path without a dot or with an unknown extension counts as
// HTML, which suits UI routes such as "settings" that are answered with a page.
std::string_view type_by_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return type;
  }
  return "text/html";
}

}  // namespace

// "assets//./app.js" becomes "/assets/app.js". A ".." segment is not resolved but kept as ordinary
// text, so it can only match a key that contains it.
std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (!segment.empty() && segment != ".") {
      key += "/";
      key += segment;
    }
    at = end + 1;
  }
  return key.empty() ? "/index.html" : key;
}

// Changes `document` in place. Each add_sources call must use the numbers from its own
// replacement, because the browser compares the nonce in the page with the one in the policy.
std::string build_page_policy(std::string_view production_policy,
                              const std::vector<PolicyHash>& hashes, std::string& document) {
  std::vector<Directive> directives = parse_policy(production_policy);
  const auto script_nonces = replace_placeholders(document, kScriptNoncePlaceholder);
  add_sources(directives, "script-src", script_nonces, hashes, PolicyHashKind::Script);
  const auto style_nonces = replace_placeholders(document, kStyleNoncePlaceholder);
  add_sources(directives, "style-src", style_nonces, hashes, PolicyHashKind::Style);
  return write_policy(directives);
}

// The body wins over the extension: a request for "x.js" that falls back to a page beginning with
// "<!doctype html" is labelled text/html.
std::string content_type_for(std::string_view request_path, std::string_view body) {
  if (!ends_with(request_path, ".svg")) {
    if (const auto sniffed = sniff(body)) return std::string(*sniffed);
  }
  return std::string(type_by_extension(request_path));
}

AssetResponse serve_asset(const AssetTable& table, std::string_view origin, std::string_view uri,
                          std::string_view production_policy) {
  // The cut comes before decoding, so an encoded "%3F" stays part of the path instead of starting
  // a query.
  std::string_view address = uri.substr(0, uri.find_first_of("?#"));
  std::string_view path;
  if (address.substr(0, origin.size()) == origin) path = address.substr(origin.size());
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = text::to_utf8_lossy(text::percent_decode_lenient(path));
  // This view points into `decoded`, which has to stay alive and unchanged until the response is
  // built.
  std::string_view request_path = decoded;
  if (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  if (request_path.empty()) request_path = "index.html";

  const std::string key = asset_key(request_path);
  std::string served_key;
  std::optional<std::string> body;
  // For "settings" the keys are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html", and the first that yields a body wins. An entry that does not decompress is
  // passed over like a missing one.
  for (std::string candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    body = find_asset(table, candidate);
    if (body) {
      served_key = std::move(candidate);
      break;
    }
  }
  // Reached only when "/index.html" yields nothing either.
  if (!body) {
    return {500, "text/plain", "asset not found: " + std::string(request_path), std::nullopt};
  }
  AssetResponse response;
  // Judged by the key that was served, not the one requested, so a route answered with the
  // document gets a policy too, with the hashes of that page.
  if (ends_with(served_key, ".html")) {
    response.body = text::to_utf8_lossy(*body);
    // Without a configured policy the placeholders stay in the body as they are.
    if (!production_policy.empty()) {
      response.content_security_policy =
          build_page_policy(production_policy, page_hashes(table, served_key), response.body);
    }
  } else {
    response.body = std::move(*body);
  }
  response.content_type = content_type_for(request_path, response.body);
  return response;
}

}  // namespace korvalen::desktop
