#pragma once

// Small text helpers of the test engine, each behaving as the Go function the engines use for
// the same job (so that escapes, addresses and durations are accepted and refused alike).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace korvalen::test_engine {

std::string lower_ascii(std::string text);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string trim_spaces(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);

// Go's url.PathUnescape / QueryUnescape: nothing when an escape is broken. `plus_is_space`
// turns "+" into a blank as a query does.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// Go's base64.StdEncoding, padding required; the error is Go's text.
std::optional<std::string> decode_base64(std::string_view text, std::string& error);

// Go's time.ParseDuration ("300ms", "1h30m", "-5s"); the error is Go's text.
std::optional<std::chrono::nanoseconds> parse_go_duration(std::string_view text,
                                                          std::string& error);

// An address prefix as Go's netip.ParsePrefix reads it: a plain address (no zone, no leading
// zeros in IPv4 parts), "/", and a decimal length within the family.
struct IpPrefix {
  boost::asio::ip::address address;
  unsigned bits = 0;
  bool contains(const boost::asio::ip::address& candidate) const;
};
std::optional<IpPrefix> parse_ip_prefix(std::string_view text);
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

// What Go's fmt.Sprintf makes of `format` given no arguments: "%%" is "%", every other verb
// reads "%!v(MISSING)", a trailing "%" reads "%!(NOVERB)".
std::string go_format_without_arguments(std::string_view format);

// A number as Go's strconv.FormatFloat(value, 'f', -1, 64) writes it ("1", "1.5").
std::string go_float_text(double value);

}  // namespace korvalen::test_engine
