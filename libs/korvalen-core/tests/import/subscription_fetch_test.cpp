#include "korvalen/import/subscription_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../korvalen-platform/tests/support/compressed_bodies.h"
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
  // curl names the milliseconds that passed, which may be a few more than the limit.
  const std::string silent = fetch("/", std::chrono::milliseconds(300)).error().to_string();
  EXPECT_TRUE(silent.starts_with("network: Subscription fetch failed: io: Operation timed out "
                                 "after 3") &&
              silent.ends_with(" milliseconds with 0 bytes received"))
      << silent;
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

// An Io failure says what happened: a head that stops half way times out, one without end is
// cut at curl's size limit for response heads; in Chinese the same transport words follow.
TEST_F(SubscriptionFetch, AHeadThatStallsOrNeverEndsSaysWhy) {
  server_.set_handler([](const Request& request) {
    Response response = Response::raw_bytes("HTTP/1.1 200 OK\r\nX-First: 1\r\n");
    if (request.target == "/flood") {
      std::string head = "HTTP/1.1 200 OK\r\n";
      for (int i = 0; head.size() < 400 * 1024; ++i) {
        head += "X-Flood-" + std::to_string(i) + ": " + std::string(40, 'a') + "\r\n";
      }
      response.raw = std::move(head);
    }
    response.hold = true;
    return response;
  });
  const std::string stalled = fetch("/stall", std::chrono::milliseconds(300)).error().to_string();
  EXPECT_TRUE(stalled.starts_with(
      "network: Subscription fetch failed: io: Operation timed out after 3"))
      << stalled;
  const std::string flooded = fetch("/flood").error().to_string();
  EXPECT_TRUE(flooded.starts_with(
      "network: Subscription fetch failed: io: Too large response headers: "))
      << flooded;
  store::set_message_language("zh");
  EXPECT_TRUE(fetch("/flood").error().to_string().starts_with(
      "network: 订阅获取失败：io: Too large response headers: "));
}

// kProfile compressed with gzip.
constexpr char kGzipProfile[] =
    "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\x2B\x28\xCA\xAF\xC8\x4C\x2D\xB6\xE2\x52\x50"
    "\xD0\x55\xA8\xCE\x4B\xCC\x4D\xB5\x52\x48\xD4\x51\x28\xA9\x2C\x00\x32\x52\x32\x8B\x52"
    "\x93\x4B\x6A\xB9\x00\x51\x2B\x8B\xFC\x25\x00\x00\x00";

// A server that compresses the subscription though nothing asked for it is read as a browser
// reads it; a body that does not decode says so.
TEST_F(SubscriptionFetch, ABodyTheServerCompressedIsDecoded) {
  server_.set_handler([](const Request& request) {
    EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt);
    Response response = Response::text(200, std::string(kGzipProfile, sizeof kGzipProfile - 1));
    if (request.target == "/broken") response.body = "not gzip at all";
    response.headers.emplace_back("Content-Encoding", "gzip");
    return response;
  });
  auto fetched = fetch("/sub");
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->content, kProfile);
  const std::string broken = fetch("/broken").error().to_string();
  EXPECT_TRUE(broken.starts_with("network: read body: ")) << broken;
  EXPECT_NE(broken.find("unencoding"), std::string::npos) << broken;
}

// A subscription cut short is refused alike whether it came plain or compressed: the bytes that
// did arrive would otherwise be taken for the whole list.
TEST_F(SubscriptionFetch, ACompressedBodyCutShortIsRefusedAsAPlainOneIs) {
  std::string nodes = "proxies:\n";
  for (int i = 0; i < 1000; ++i) {
    nodes += "  - {name: n" + std::to_string(i) + ", type: ss, server: 127.0.0.1, port: " +
             std::to_string(1000 + i) + ", cipher: aes-128-gcm, password: p" +
             std::to_string(i * 7919 % 10007) + "}\n";
  }
  server_.set_handler([](const Request&) {
    // A plain body shorter than its announced length.
    return Response::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nproxies:\n");
  });
  const std::string plain_cut = fetch("/sub").error().to_string();
  ASSERT_TRUE(plain_cut.starts_with("network: read body: ")) << plain_cut;

  for (const auto& coding : platform::testing::every_coding()) {
    const std::string compressed = coding.compress(nodes);
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(coding.name) + (chunked ? " chunked" : " with Content-Length"));
      server_.set_handler([&](const Request& request) {
        const bool whole = request.target == "/whole";
        Response response =
            Response::text(200, whole ? compressed : compressed.substr(0, compressed.size() / 2));
        response.headers.emplace_back("Content-Encoding", coding.name);
        if (chunked) response.headers.emplace_back("Transfer-Encoding", "chunked");
        return response;
      });
      const auto whole = fetch("/whole");
      ASSERT_TRUE(whole) << whole.error().to_string();
      EXPECT_TRUE(whole->content == nodes);
      EXPECT_EQ(fetch("/half").error().to_string(),
                "network: read body: transfer closed before the end of the compressed body (" +
                    std::string(coding.name) + ")");
    }
  }
}

}  // namespace
}  // namespace korvalen::import
