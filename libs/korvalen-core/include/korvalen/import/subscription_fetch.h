#pragma once

// Downloads a subscription once and turns the body into profile content, with the traffic
// figures the server sends in "subscription-userinfo".

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/store/core_error.h"
#include "korvalen/store/profile_records.h"

namespace korvalen::import {

inline constexpr std::string_view kSubscriptionUserAgent = "Korvalen/0.1 (clash-compatible)";
inline constexpr std::size_t kMaxSubscriptionBodyBytes = 10 * 1024 * 1024;

struct FetchedSubscription {
  std::optional<store::TrafficInfo> traffic;
  std::string content;
};

// Settings tests may change; the program always uses the defaults.
struct FetchOptions {
  std::chrono::milliseconds timeout{30'000};
  std::string extra_ca_file;  // tests only: the loopback server's certificate
};

Result<FetchedSubscription, store::CoreError> fetch_subscription(std::string_view url,
                                                                 const FetchOptions& options = {});

// The figures of a "subscription-userinfo" header value; absent when no part was usable.
std::optional<store::TrafficInfo> parse_subscription_userinfo(std::string_view value);

}  // namespace korvalen::import
