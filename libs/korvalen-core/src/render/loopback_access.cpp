/*
 * Edits the two LAN address lists of a mihomo configuration in place so that neither shuts out
 * loopback. Entries are parsed into bit prefixes, compared by containment and written back as text
 * where they had to change. The allow list gains what it lacks, while the deny list is rebuilt
 * with loopback cut out of it. Text that does not parse as a prefix takes no part in the
 * comparison and stays in its list.
 */
#include "loopback_access.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/url/url.h"

namespace korvalen::render {
namespace {

using yaml::Node;

// An address prefix as mihomo reads one (netip.ParsePrefix): "addr/len", the bits past the
// length cleared.
struct Prefix {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address fills the first 4
  int length = 0;

  int bits() const { return ipv6 ? 128 : 32; }
  // Bit 0 is the highest bit of the first byte, so bit 8 is the highest bit of bytes[1].
  bool bit(int at) const { return (bytes[at / 8] >> (7 - at % 8)) & 1; }
  void set_bit(int at, bool on) {
    const auto mask = static_cast<std::uint8_t>(1u << (7 - at % 8));
    bytes[at / 8] = on ? bytes[at / 8] | mask : bytes[at / 8] & ~mask;
  }
  void clear_host_bits() {
    for (int at = length; at < bits(); ++at) set_bit(at, false);
  }
};

const Prefix kLoopbackIpv4{false, {127}, 8};
const Prefix kLoopbackIpv6{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128};

std::optional<unsigned> decimal(std::string_view text, unsigned max) {
  // Go's parser takes no sign, no leading zeros and nothing but digits.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  // At most three digits get here, so the value cannot overflow before it is compared with `max`.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t part = 0; part < 4; ++part) {
    const auto dot = text.find('.');
    // The first three parts must be followed by a dot and the last must not: "1.2.3" fails at its
    // third part, "1.2.3.4.5" at its fourth.
    if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const auto value = decimal(text.substr(0, dot), 255);
    if (!value) return std::nullopt;
    bytes[part] = static_cast<std::uint8_t>(*value);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return bytes;
}

std::optional<Prefix> parse_prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, slash);
  Prefix prefix;
  prefix.ipv6 = address.find(':') != std::string_view::npos;
  if (prefix.ipv6) {
    const auto pieces = url::parse_ipv6(address);
    if (!pieces) return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) {
      prefix.bytes[2 * i] = static_cast<std::uint8_t>((*pieces)[i] >> 8);
      prefix.bytes[2 * i + 1] = static_cast<std::uint8_t>((*pieces)[i] & 0xFF);
    }
  } else {
    const auto quad = dotted_quad(address);
    if (!quad) return std::nullopt;
    std::copy(quad->begin(), quad->end(), prefix.bytes.begin());
  }
  // The limit follows the address family, so "/33" is refused after an IPv4 address and accepted
  // after an IPv6 one.
  const auto length = decimal(text.substr(slash + 1), static_cast<unsigned>(prefix.bits()));
  if (!length) return std::nullopt;
  prefix.length = static_cast<int>(*length);
  prefix.clear_host_bits();
  return prefix;
}

std::string format_prefix(const Prefix& prefix) {
  std::string address;
  if (prefix.ipv6) {
    std::array<std::uint16_t, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) {
      pieces[i] = static_cast<std::uint16_t>(prefix.bytes[2 * i] << 8 | prefix.bytes[2 * i + 1]);
    }
    address = url::format_ipv6(pieces);
  } else {
    address = url::format_ipv4(static_cast<std::uint32_t>(prefix.bytes[0]) << 24 |
                               static_cast<std::uint32_t>(prefix.bytes[1]) << 16 |
                               static_cast<std::uint32_t>(prefix.bytes[2]) << 8 | prefix.bytes[3]);
  }
  return address + "/" + std::to_string(prefix.length);
}

// Holds for equal prefixes too. A longer prefix cannot hold a shorter one, and prefixes of
// different families never hold each other.
bool contains(const Prefix& outer, const Prefix& inner) {
  if (outer.ipv6 != inner.ipv6 || outer.length > inner.length) return false;
  for (int at = 0; at < outer.length; ++at) {
    if (outer.bit(at) != inner.bit(at)) return false;
  }
  return true;
}

// `outer` without `inner`, which it holds: one prefix for each bit between their lengths, the
// sibling of the way down to `inner`, in address order.
std::vector<Prefix> without(const Prefix& outer, const Prefix& inner) {
  std::vector<Prefix> rest;
  for (int at = outer.length; at < inner.length; ++at) {
    Prefix sibling = inner;
    sibling.set_bit(at, !inner.bit(at));
    sibling.length = at + 1;
    sibling.clear_host_bits();
    rest.push_back(sibling);
  }
  std::sort(rest.begin(), rest.end(),
            [](const Prefix& a, const Prefix& b) { return a.bytes < b.bytes; });
  return rest;
}

std::optional<Prefix> prefix_of(const Node& item) {
  const Node& value = item.untagged();
  if (!value.is_string()) return std::nullopt;
  return parse_prefix(value.as_string());
}

void allow_loopback(std::vector<Node>& allowed) {
  for (const Prefix& loopback : {kLoopbackIpv4, kLoopbackIpv6}) {
    const bool covered = std::any_of(allowed.begin(), allowed.end(), [&](const Node& item) {
      const auto prefix = prefix_of(item);
      return prefix && contains(*prefix, loopback);
    });
    if (!covered) allowed.push_back(Node::string(format_prefix(loopback)));
  }
}

void stop_disallowing_loopback(std::vector<Node>& disallowed) {
  std::vector<Node> kept;
  for (Node& item : disallowed) {
    const auto prefix = prefix_of(item);
    const Prefix& loopback = prefix && prefix->ipv6 ? kLoopbackIpv6 : kLoopbackIpv4;
    // Two prefixes are either nested or disjoint, so these two tests settle each case. Kept
    // entries are moved over as they are, which preserves text that is no prefix.
    if (!prefix || (!contains(loopback, *prefix) && !contains(*prefix, loopback))) {
      kept.push_back(std::move(item));
      continue;
    }
    // An entry equal to loopback also ends here, so without() below gets strictly wider ones.
    if (contains(loopback, *prefix)) continue;
    for (const Prefix& rest : without(*prefix, loopback)) {
      kept.push_back(Node::string(format_prefix(rest)));
    }
  }
  disallowed = std::move(kept);
}

// Null for an absent key as well as for a value that is no sequence, so both are left alone. The
// pointer refers into `root`.
std::vector<Node>* list_at(Node& root, std::string_view key) {
  Node* value = root.find(key);
  if (value == nullptr || !value->untagged().is_sequence()) return nullptr;
  return &value->untagged().items();
}

}  // namespace

void keep_loopback_allowed(yaml::Node& root) {
  if (!root.is_mapping()) return;
  if (std::vector<Node>* allowed = list_at(root, "lan-allowed-ips")) allow_loopback(*allowed);
  if (std::vector<Node>* disallowed = list_at(root, "lan-disallowed-ips")) {
    stop_disallowing_loopback(*disallowed);
  }
}

}  // namespace korvalen::render
