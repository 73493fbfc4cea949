/*
 * Each test writes one proxy in flow style, converts the profile around it and inspects the
 * outbound that comes out. They pin down defaults, which of two competing fields wins, and when a
 * key is left out rather than written empty. Refusals are tested through the plain conversion
 * result, since the JSON helper reports a refusal as a test failure. A few mode helpers are also
 * called directly.
 */
#include "korvalen/convert/proxy_conversion.h"

#include <gtest/gtest.h>

#include "convert_test_util.h"
#include "korvalen/convert/node_checks.h"

namespace korvalen::convert {
namespace {

using nlohmann::json;
using testing::convert_json;
using testing::outbound;
using testing::proxy_profile;

// The proxy is always named "n", so `fields` starts with the type and must not repeat the name.
json node(std::string_view fields) { return outbound(convert_json(proxy_profile(fields)), "n"); }

// With neither ws-opts nor a server name given, the Host header and the TLS server_name both take
// the server address, here s.test.
TEST(ProxyConversion, WebSocketDefaultsFollowTheServer) {
  const json vmess =
      node("type: vmess, server: s.test, port: 443, uuid: u, tls: true, network: ws");
  EXPECT_EQ(vmess["transport"],
            json::parse(R"({"type":"ws","path":"/","headers":{"Host":"s.test"}})"));
  EXPECT_EQ(vmess["tls"],
            json::parse(R"({"enabled":true,"server_name":"s.test","insecure":false})"));
  EXPECT_EQ(vmess["security"], "auto");
  EXPECT_EQ(vmess["alter_id"], 0);
  EXPECT_EQ(vmess["uuid"], "u");
}

TEST(ProxyConversion, WebSocketOptions) {
  // Empty values act as if unset: the path becomes "/" and Host the server address. Other header
  // names are lower-cased, X-Tab to x-tab, while their values keep even a tab. Zero, false and
  // empty options add no key.
  const json ws = node(
      "type: vless, server: s.test, port: 1, uuid: u, network: ws, ws-opts: {path: '', "
      "headers: {host: '', X-Tab: \"a\\tb\"}, early-data-header-name: '', max-early-data: 0, "
      "v2ray-http-upgrade-fast-open: false}")["transport"];
  EXPECT_EQ(ws,
            json::parse(R"({"type":"ws","path":"/","headers":{"Host":"s.test","x-tab":"a\tb"}})"));
  EXPECT_EQ(node("type: vless, server: s, port: 1, uuid: u, network: ws, ws-opts: {path: /a:b}")
                ["transport"]["path"],
            "/a:b");
  // Without the WebSocket network, ws-opts is not read.
  EXPECT_FALSE(node("type: vless, server: s, port: 1, uuid: u, network: tcp, ws-opts: {x: 1}")
                   .contains("transport"));
}

// Which field wins depends on the type: vless prefers servername over sni, trojan the reverse. An
// empty sni counts as absent, so trojan then takes servername. Trojan also gets its tls object
// without a tls field.
TEST(ProxyConversion, ServerNameOrder) {
  EXPECT_EQ(node("type: vless, server: s, port: 1, uuid: u, tls: true, sni: a, servername: b")
                ["tls"]["server_name"],
            "b");
  EXPECT_EQ(node("type: trojan, server: s, port: 1, sni: a, servername: b")["tls"]["server_name"],
            "a");
  EXPECT_EQ(node("type: trojan, server: s, port: 1, sni: '', servername: b")["tls"]["server_name"],
            "b");
}

TEST(ProxyConversion, TcpOnlyAndCredentials) {
  // An empty password is written for socks5, while an absent username adds no key. For tuic,
  // below, an empty password is dropped.
  const json socks = node("type: socks5, server: s, port: 1, udp: false, password: ''");
  EXPECT_EQ(socks["network"], "tcp");
  EXPECT_EQ(socks["password"], "");
  EXPECT_FALSE(socks.contains("username"));
  // The same udp: false that limits socks5 to tcp adds nothing to an http outbound.
  EXPECT_FALSE(node("type: http, server: s, port: 1, udp: false").contains("network"));
  EXPECT_FALSE(node("type: tuic, server: s, port: 1, uuid: u, password: ''").contains("password"));
  // Without a cipher the method becomes aes-128-gcm. udp_over_tcp is written as false here but
  // left out for aes-256-cfb. A null plugin and an empty dialer-proxy count as unset and do not
  // cause a refusal.
  const json ss = node("type: ss, server: s, port: 1, plugin: null, dialer-proxy: ''");
  EXPECT_EQ(ss["method"], "aes-128-gcm");
  EXPECT_EQ(ss["udp_over_tcp"], false);
  EXPECT_FALSE(node("type: ss, server: s, port: 1, cipher: aes-256-cfb").contains("udp_over_tcp"));
  EXPECT_EQ(node("type: vmess, server: s, port: 1, alter_id: -3")["alter_id"], -3);
}

// A number without a unit is in Mbps, units match in any case, and a gigabit is 1000 Mbps. Zero,
// signs other than a plus, fractions and a unit without digits are refused. 18446744073709552 Gbps
// would be 18446744073709552000 Mbps, above the 64-bit maximum of 18446744073709551615, so it must
// be refused rather than wrap.
TEST(ProxyConversion, Bandwidth) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> mbps;  // nothing: refused
  };
  for (const Case& c : std::vector<Case>{{"100 Mbps", 100},
                                         {"100mbps", 100},
                                         {"100m", 100},
                                         {"100", 100},
                                         {"' 1 Gbps '", 1000},
                                         {"1g", 1000},
                                         {"+20", 20},
                                         {"300", 300},
                                         {"'0'", std::nullopt},
                                         {"0", std::nullopt},
                                         {"-5", std::nullopt},
                                         {"1.5 Mbps", std::nullopt},
                                         {"fast", std::nullopt},
                                         {"mbps", std::nullopt},
                                         {"'+'", std::nullopt},
                                         {"18446744073709552 Gbps", std::nullopt},
                                         {"true", std::nullopt}}) {
    const auto converted =
        testing::convert(proxy_profile("type: hysteria2, server: s, port: 1, up: " + c.value));
    // The assertion compares success with expectation, so the result is read below only when there
    // is one.
    ASSERT_EQ(converted.has_value(), c.mbps.has_value()) << c.value;
    if (c.mbps) {
      EXPECT_EQ(json::parse(*converted)["outbounds"][0]["up_mbps"], *c.mbps) << c.value;
    }
  }
  // Leaving the field out is allowed and writes no key, unlike an explicit 0, which is refused.
  EXPECT_FALSE(node("type: hysteria2, server: s, port: 1").contains("up_mbps"));
}

TEST(ProxyConversion, TuicAndRelayModes) {
  EXPECT_EQ(tuic_congestion_control("cubic"), "cubic");
  // Names are matched with their case, so "BBR" is not taken as bbr.
  EXPECT_EQ(tuic_congestion_control("BBR"), std::nullopt);
  EXPECT_EQ(tuic_udp_relay_mode("quic"), "quic");
  EXPECT_EQ(tuic_udp_relay_mode(std::nullopt), std::nullopt);
  EXPECT_FALSE(node("type: tuic, server: s, port: 1, uuid: u, reduce-rtt: false")
                   .contains("zero_rtt_handshake"));
}

}  // namespace
}  // namespace korvalen::convert
