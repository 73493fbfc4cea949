// Feeds arbitrary bytes to the URL parser. Whatever it accepts must serialize to a text that
// parses to the same URL again, as the URL Standard promises; the address forms of the host
// parser must survive their own output in the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvalen/url/url.h"

namespace {

using korvalen::url::Url;

bool same_url(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.host_kind == b.host_kind && a.port == b.port && a.path == b.path &&
         a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto address = korvalen::url::parse_ipv4(text)) {
    if (korvalen::url::parse_ipv4(korvalen::url::format_ipv4(*address)) != address) std::abort();
  }
  if (const auto address = korvalen::url::parse_ipv6(text)) {
    if (korvalen::url::parse_ipv6(korvalen::url::format_ipv6(*address)) != address) std::abort();
  }
  (void)korvalen::url::parse_form_urlencoded(text);

  const auto url = korvalen::url::parse_url(text);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = korvalen::url::parse_url(href);
  if (!again) std::abort();
  if (again->href() != href || !same_url(*url, *again)) std::abort();
  (void)url->host_unbracketed();
  if (url->query) (void)korvalen::url::parse_form_urlencoded(*url->query);
  return 0;
}
