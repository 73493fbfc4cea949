#include "korvalen/import/subscription_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../korvalen-platform/tests/support/loopback_server.h"
#include "korvalen/store/message_language.h"

namespace korvalen::import {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;

constexpr std::string_view kProfile = "proxies:\n  - {name: a, type: direct}\n";

Response profile_with(std::vector<std::pair<std::string, std::string>> headers) {
  Response response = Response::text(200, std::string(kProfile));
  response.headers = std::move(headers);
  return response;
}

class SubscriptionFetch : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }

  Result<FetchedSubscription, store::CoreError> fetch(std::string_view path,
                                                      std::chrono::milliseconds timeout =
                                                          std::chrono::milliseconds(30'000)) {
    FetchOptions options;
    options.timeout = timeout;
    return fetch_subscription(server_.url(std::string(path)), options);
  }

  LoopbackServer server_;
};

TEST_F(SubscriptionFetch, ReturnsCheckedContentAndTraffic) {
  server_.set_handler([](const Request& request) {
    EXPECT_EQ(request.header("User-Agent"), "Korvalen/0.1 (clash-compatible)");
    return profile_with({{"Subscription-Userinfo", "upload=1; download=2; total=3; expire=4"}});
  });
  auto fetched = fetch("/sub");
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->content, kProfile);
  EXPECT_EQ(fetched->traffic, (store::TrafficInfo{1, 2, 3, 4}));
}

TEST_F(SubscriptionFetch, StatusFailuresInBothLanguages) {
  for (int status : {404, 500}) {
    server_.set_handler([status](const Request&) { return Response::text(status, "nope"); });
    store::set_message_language("en");
    EXPECT_EQ(fetch("/").error().to_string(),
              "network: Subscription fetch failed: HTTP " + std::to_string(status));
    store::set_message_language("zh");
    EXPECT_EQ(fetch("/").error().to_string(),
              "network: 订阅获取失败：HTTP " + std::to_string(status));
  }
}

TEST_F(SubscriptionFetch, FollowsFiveRedirectsButNotSix) {
  server_.set_handler([this](const Request& request) {
    const int hop = std::stoi(request.target.substr(1));
    if (hop == 0) return Response::text(200, std::string(kProfile));
    return Response::redirect(302, server_.url("/" + std::to_string(hop - 1)));
  });
  EXPECT_TRUE(fetch("/5"));
  EXPECT_EQ(fetch("/6").error().to_string(),
            "network: Subscription fetch failed: TooManyRedirects");
}

TEST_F(SubscriptionFetch, BodyCapAndInvalidUtf8) {
  server_.set_handler([](const Request& request) {
    if (request.target == "/11") return Response::text(200, std::string(11 * 1024 * 1024, 'a'));
    if (request.target == "/9") return Response::text(200, std::string(9 * 1024 * 1024, 'a'));
    // A stray byte in a node name reaches the content check as U+FFFD.
    return Response::text(200, "proxies:\n  - {name: \"a\xFF\", type: direct}\n");
  });
  const std::string too_long = fetch("/11").error().to_string();
  EXPECT_EQ(too_long.rfind("network: read body: ", 0), 0u) << too_long;
  EXPECT_EQ(fetch("/9").error().to_string(),
            "network: Share subscription: content exceeds 8 MiB (supported: "
            "ss/vmess/trojan/vless/hy2/tuic; TCP/WS/gRPC per protocol; unsupported parameters are "
            "not ignored)");
  auto replaced = fetch("/stray");
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_NE(replaced->content.find("a\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(SubscriptionFetch, TransportFailuresNameTheirKind) {
  server_.set_handler([](const Request&) { return Response::never_answer(); });
  EXPECT_EQ(fetch("/", std::chrono::milliseconds(300)).error().to_string(),
            "network: Subscription fetch failed: Io");
  EXPECT_EQ(fetch_subscription("ftp://127.0.0.1/x").error().to_string(),
            "network: Subscription fetch failed: UnknownScheme");
  EXPECT_EQ(fetch_subscription("http://[::1").error().to_string(),
            "network: Subscription fetch failed: InvalidUrl");
}

TEST(SubscriptionUserinfo, HeaderVariants) {
  struct Case {
    const char* value;
    std::optional<store::TrafficInfo> traffic;
  };
  const std::vector<Case> cases = {
      {"upload=1; download=2; total=3; expire=4", store::TrafficInfo{1, 2, 3, 4}},
      {"Upload = 10 ;TOTAL=20", store::TrafficInfo{10, 0, 20, 0}},
      {"download=abc; total=5", store::TrafficInfo{0, 0, 5, 0}},
      {"total=+7", store::TrafficInfo{0, 0, 7, 0}},
      {"total=1; total=2", store::TrafficInfo{0, 0, 2, 0}},
      {"total=18446744073709551615", store::TrafficInfo{0, 0, UINT64_MAX, 0}},
      {"total=18446744073709551616", std::nullopt},
      {"total=-7; expire=", std::nullopt},
      {"total=1.5; upload=1e3", std::nullopt},
      {"foo=1", std::nullopt},
      {"", std::nullopt},
      {"upload", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_subscription_userinfo(c.value), c.traffic) << c.value;
}

}  // namespace
}  // namespace korvalen::import
