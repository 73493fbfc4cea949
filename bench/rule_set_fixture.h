#pragma once

// The rule sets the benchmarks inject: 50,000 distinct cached entries per set, the behaviours
// (domain, IP range, classical) taken in turn and every entry form the rule-set reader accepts.

#include <cstdio>
#include <string>

#include "korvalen/store/routing_records.h"

namespace korvalen::bench {

inline constexpr int kEntriesPerSet = 50'000;

inline std::string hex(int value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(value));
  return digits;
}

// Domain, IP-range and classical sets in turn, every entry distinct.
inline store::RuleSet make_rule_set(int index) {
  store::RuleSet set;
  set.id = "set-" + std::to_string(index);
  set.target = index % 2 == 0 ? "PROXY" : "DIRECT";
  set.enabled = true;
  set.behavior = static_cast<store::RuleSetBehavior>(index % 3);
  std::vector<std::string> entries;
  entries.reserve(kEntriesPerSet);
  const std::string s = std::to_string(index);
  for (int i = 0; i < kEntriesPerSet; ++i) {
    const std::string n = std::to_string(i);
    switch (set.behavior) {
      case store::RuleSetBehavior::Domain:
        entries.push_back(i % 4 == 0   ? "+.Ads" + n + ".Set" + s + ".example.com"
                          : i % 4 == 1 ? ".track" + n + ".set" + s + ".net"
                          : i % 4 == 2 ? "*.cdn" + n + ".set" + s + ".io"
                                       : "host" + n + ".set" + s + ".example.com");
        break;
      case store::RuleSetBehavior::IpCidr:
        entries.push_back(i % 2 == 0 ? std::to_string(1 + index) + "." + std::to_string(i / 256) +
                                           "." + std::to_string(i % 256) + ".0/24"
                                     : "2001:db8:" + s + ":" + hex(i) + "::/64");
        break;
      case store::RuleSetBehavior::Classical:
        entries.push_back(i % 3 == 0   ? "DOMAIN-SUFFIX,c" + n + ".set" + s + ".org"
                          : i % 3 == 1 ? "IP-CIDR,172." + std::to_string(i % 256) + "." +
                                             std::to_string(i / 256) + ".0/24"
                                       : "PROCESS-NAME,app-" + n + "-" + s + ".exe");
        break;
    }
  }
  set.payload = std::move(entries);
  return set;
}

}  // namespace korvalen::bench
