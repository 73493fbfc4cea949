#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/convert/convert_error.h"
#include "korvalen/convert/singbox_convert.h"
#include "korvalen/store/message_language.h"

namespace korvalen::convert::testing {

// A profile with one socks5 proxy "n" and the given text after it.
inline std::string profile_with(std::string_view rest) {
  return "proxies:\n  - {name: n, type: socks5, server: 127.0.0.1, port: 1080}\n" +
         std::string(rest);
}

// A profile whose only proxy is "n" with the given flow-style fields after its name.
inline std::string proxy_profile(std::string_view fields) {
  return "proxies:\n  - {name: n, " + std::string(fields) + "}\n";
}

// A profile with proxy "n" and one group "G" with the given flow-style fields after its name.
inline std::string group_profile(std::string_view fields) {
  return profile_with("proxy-groups:\n  - {name: G, " + std::string(fields) + "}\n");
}

inline Result<std::string, ConvertError> convert(std::string_view profile,
                                                 const store::DnsSettings& dns = {}) {
  return convert_to_singbox(profile, 7897, false, dns);
}

inline nlohmann::json convert_json(std::string_view profile, const store::DnsSettings& dns = {}) {
  const auto converted = convert(profile, dns);
  EXPECT_TRUE(converted) << convert_error_message(converted.error()) << "\nin:\n" << profile;
  return converted ? nlohmann::json::parse(*converted) : nlohmann::json();
}

// The outbound tagged `tag` of a converted profile.
inline nlohmann::json outbound(const nlohmann::json& config, std::string_view tag) {
  for (const nlohmann::json& entry : config["outbounds"]) {
    if (entry["tag"] == tag) return entry;
  }
  ADD_FAILURE() << "no outbound " << tag;
  return {};
}

}  // namespace korvalen::convert::testing
