#pragma once

// URLs as the WHATWG URL Standard parses them, for the schemes this program meets: the special
// schemes http and https (and the other special schemes ws, wss, ftp, file only as far as the
// host parser needs), and non-special schemes such as the share-link schemes (ss, vmess,
// trojan, vless, hy2, hysteria2, tuic), whose host is an opaque host unless it is an IP address
// in brackets. Hosts of special schemes go through domain-to-ASCII (UTS #46, ICU).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::url {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;    // lower-cased, without ':'
  std::string username;  // percent-encoded as serialized
  std::string password;  // percent-encoded as serialized
  std::optional<std::string> host;  // serialized: IPv6 in brackets, IPv4 dotted, domain ASCII
  HostKind host_kind = HostKind::Empty;
  std::optional<std::uint16_t> port;  // absent when omitted or the scheme's default
  std::string path;                  // serialized path ("/" for special schemes without one)
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool is_special() const;
  // The host without IPv6 brackets.
  std::string host_unbracketed() const;
  // The whole URL serialized as the standard does.
  std::string href() const;
};

struct UrlError {
  std::string message;  // e.g. "invalid port number", "invalid IPv6 address", "empty host"
  bool operator==(const UrlError&) const = default;
};

Result<Url, UrlError> parse_url(std::string_view input);

// The query split at '&' into name/value pairs, '+' read as a space and percent-decoding as
// application/x-www-form-urlencoded does (invalid UTF-8 replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Host parsing and output, usable alone.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);  // WHATWG IPv4 parser
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);
std::string format_ipv4(std::uint32_t address);
std::string format_ipv6(const std::array<std::uint16_t, 8>& address);  // RFC 5952

// Domain to ASCII by UTS #46 (non-transitional, CheckHyphens off, CheckBidi and CheckJoiners
// on, VerifyDnsLength off unless `be_strict`), as the URL Standard's host parser uses it.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace korvalen::url
