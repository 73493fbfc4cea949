#include "korvalen/import/subscription_fetch.h"

#include <charconv>

#include "korvalen/import/subscription_content.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/text/utf8.h"

namespace korvalen::import {

using store::CoreError;
using store::TrafficInfo;

namespace {

constexpr text::Bilingual kHttpStatus{"Subscription fetch failed: HTTP {}",
                                      "订阅获取失败：HTTP {}"};
constexpr text::Bilingual kNoStatus{"Subscription fetch failed: {}", "订阅获取失败：{}"};
// The same text in both languages: it carries the transport's own English description.
constexpr std::string_view kReadBody = "read body: {}";

// Decimal digits of the unsigned 64-bit range, after at most one '+'.
std::optional<std::uint64_t> parse_figure(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What a request that got no status failed of: the kind's name, and for an Io failure (a
// time-out, a head without end, a cut connection) the transport's own words after "io: ".
std::string failure_text(const platform::HttpFailure& failure) {
  if (failure.kind == platform::HttpFailureKind::Io) return "io: " + failure.detail;
  return std::string(platform::http_failure_kind_name(failure.kind));
}

}  // namespace

std::optional<TrafficInfo> parse_subscription_userinfo(std::string_view value) {
  TrafficInfo traffic;
  bool any = false;
  while (true) {
    const std::size_t semicolon = value.find(';');
    const std::string_view part = text::trim_white_space(value.substr(0, semicolon));
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      const std::string key = text::to_lower_ascii(text::trim_white_space(part.substr(0, eq)));
      const auto figure = parse_figure(text::trim_white_space(part.substr(eq + 1)));
      std::uint64_t* field = key == "upload"     ? &traffic.upload
                             : key == "download" ? &traffic.download
                             : key == "total"    ? &traffic.total
                             : key == "expire"   ? &traffic.expire
                                                 : nullptr;
      if (field != nullptr && figure) {
        *field = *figure;
        any = true;
      }
    }
    if (semicolon == std::string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  if (!any) return std::nullopt;
  return traffic;
}

Result<FetchedSubscription, CoreError> fetch_subscription(std::string_view url,
                                                          const FetchOptions& options) {
  platform::HttpRequest request;
  request.url = std::string(url);
  request.user_agent = std::string(kSubscriptionUserAgent);
  request.total_timeout = options.timeout;
  request.connect_timeout = options.timeout;
  request.max_redirects = 5;
  request.max_body_bytes = kMaxSubscriptionBodyBytes;
  request.extra_ca_file = options.extra_ca_file;
  // A server that compresses what nobody asked to have compressed is still read, as a browser
  // reads it.
  request.decode_content = true;

  auto response = platform::http_get(request);
  if (!response) {
    const platform::HttpFailure& failure = response.error();
    if (failure.status != 0) {
      return unexpected(CoreError::network(text::format_text(kReadBody, {failure.detail})));
    }
    return unexpected(CoreError::network(text::format(kNoStatus, {failure_text(failure)})));
  }
  if (response->status >= 400) {
    return unexpected(
        CoreError::network(text::format(kHttpStatus, {std::to_string(response->status)})));
  }
  FetchedSubscription fetched;
  if (const auto header = response->header("subscription-userinfo")) {
    fetched.traffic = parse_subscription_userinfo(*header);
  }
  fetched.content = KV_TRY(parse_subscription_content(text::to_utf8_lossy(response->body)));
  return fetched;
}

}  // namespace korvalen::import
