#include "korvalen/import/share_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen/import/share_link_decoding.h"
#include "korvalen/store/message_language.h"

namespace korvalen::import {
namespace {

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string framed_en(std::string_view message) {
  return "network: Share subscription: " + std::string(message) +
         " (supported: ss/vmess/trojan/vless/hy2/tuic; TCP/WS/gRPC per protocol; unsupported "
         "parameters are not ignored)";
}

std::string framed_zh(std::string_view message) {
  return "network: 分享订阅：" + std::string(message) +
         "（支持 ss/vmess/trojan/vless/hy2/tuic；TCP/WS/gRPC 仅限对应协议；不支持的参数不会被忽略）";
}

std::string with_uuid(std::string text) {
  for (std::size_t at = text.find("UUID"); at != std::string::npos; at = text.find("UUID")) {
    text.replace(at, 4, kUuid);
  }
  for (std::size_t at = text.find("PBK"); at != std::string::npos; at = text.find("PBK")) {
    text.replace(at, 3, kPublicKey);
  }
  return text;
}

class ShareLink : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
};

TEST_F(ShareLink, MapsEveryFamilyToItsClashProxy) {
  struct Case {
    std::string link;
    std::string proxy;  // compact JSON, keys sorted
  };
  const std::vector<Case> cases = {
      {"ss://YWVzLTEyOC1nY206cGFzc0AxLjIuMy40OjgzODg=#HK",
       R"({"cipher":"aes-128-gcm","name":"HK","password":"pass","port":8388,"server":"1.2.3.4","type":"ss"})"},
      {"ss://YWVzLTEyOC1nY206cGFzc0AxLjIuMy40OjgzODg=",
       R"({"cipher":"aes-128-gcm","name":"","password":"pass","port":8388,"server":"1.2.3.4","type":"ss"})"},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@example.com:443/#name%20x",
       R"({"cipher":"chacha20-ietf-poly1305","name":"name x","password":"pw","port":443,"server":"example.com","type":"ss"})"},
      {"ss://aes-256-gcm:p%3Aw@[2001:db8::1]:8388",
       R"({"cipher":"aes-256-gcm","name":"ss","password":"p:w","port":8388,"server":"2001:db8::1","type":"ss"})"},
      {"vmess://eyJ2IjoiMiIsInBzIjoiSlAiLCJhZGQiOiJqcC5leGFtcGxlIiwicG9ydCI6IjQ0MyIsImlkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwiYWlkIjoiMCIsInNjeSI6ImF1dG8iLCJuZXQiOiJ3cyIsInR5cGUiOiJub25lIiwiaG9zdCI6ImNkbi5leGFtcGxlIiwicGF0aCI6Ii92IiwidGxzIjoidGxzIiwic25pIjoianAuZXhhbXBsZSJ9#ignored",
       R"({"alterId":0,"cipher":"auto","name":"JP","network":"ws","port":443,"server":"jp.example","servername":"jp.example","tls":true,"type":"vmess","uuid":"UUID","ws-opts":{"headers":{"Host":"cdn.example"},"path":"/v"}})"},
      {"vmess://eyJhZGQiOiIxLjIuMy40IiwicG9ydCI6ODQ0MywiaWQiOiJiODMxMzgxZDYzMjQ0ZDUzYWQ0ZjhjZGE0OGIzMDgxMSIsIm5ldCI6ImdycGMiLCJwYXRoIjoic3ZjIiwiYWxsb3dJbnNlY3VyZSI6IjEiLCJ1ZHAiOnRydWV9",
       R"({"alterId":0,"cipher":"auto","grpc-opts":{"grpc-service-name":"svc"},"name":"VMess","network":"grpc","port":8443,"server":"1.2.3.4","skip-cert-verify":true,"tls":false,"type":"vmess","udp":true,"uuid":"b831381d63244d53ad4f8cda48b30811"})"},
      {"trojan://p%40ss@example.com:443?sni=s.example&allowInsecure=1&type=grpc&serviceName=svc#T",
       R"({"grpc-opts":{"grpc-service-name":"svc"},"name":"T","network":"grpc","password":"p@ss","port":443,"server":"example.com","servername":"s.example","skip-cert-verify":true,"sni":"s.example","type":"trojan"})"},
      {"trojan://pw@Example.COM:8443?peer=p.example&sni=p.example&type=ws&path=%2Fws&host=h.example",
       R"({"name":"trojan","network":"ws","password":"pw","port":8443,"server":"Example.COM","servername":"p.example","sni":"p.example","type":"trojan","ws-opts":{"headers":{"Host":"h.example"},"path":"/ws"}})"},
      {"vless://UUID@h.example:443?security=reality&pbk=PBK=&sid=abcd&fp=chrome&flow=xtls-rprx-vision#R",
       R"({"client-fingerprint":"chrome","flow":"xtls-rprx-vision","name":"R","port":443,"reality-opts":{"public-key":"PBK","short-id":"abcd"},"server":"h.example","tls":true,"type":"vless","uuid":"UUID"})"},
      {"vless://UUID@h.example:443?encryption=none&security=tls&type=ws#V%2B1",
       R"({"name":"V+1","network":"ws","port":443,"server":"h.example","tls":true,"type":"vless","uuid":"UUID","ws-opts":{"path":"/"}})"},
      {"vless://UUID@h.example:443", R"({"name":"vless","port":443,"server":"h.example","tls":false,"type":"vless","uuid":"UUID"})"},
      {"hy2://pw@h.example?sni=s&insecure=1&obfs=salamander&obfs-password=op#H",
       R"({"name":"H","obfs":"salamander","obfs-password":"op","password":"pw","port":443,"server":"h.example","servername":"s","skip-cert-verify":true,"sni":"s","type":"hysteria2"})"},
      {"hysteria2://user:pass@h.example:8443/?insecure=#",
       R"({"name":"","password":"user:pass","port":8443,"server":"h.example","type":"hysteria2"})"},
      {"tuic://UUID:pass@h.example:443?alpn=h3,%20h2&congestion_control=bbr&insecure=1&allowInsecure=true#T",
       R"({"alpn":["h3","h2"],"congestion-controller":"bbr","name":"T","password":"pass","port":443,"server":"h.example","skip-cert-verify":true,"type":"tuic","uuid":"UUID"})"},
      {"tuic://UUID%3Apass@h.example:443?udp_relay_mode=quic&sni=s#T",
       R"({"name":"T","password":"pass","port":443,"server":"h.example","servername":"s","sni":"s","type":"tuic","udp-relay-mode":"quic","uuid":"UUID"})"},
  };
  for (const Case& c : cases) {
    const std::string link = with_uuid(c.link);
    auto proxy = parse_share_link(link);
    ASSERT_TRUE(proxy) << link << "\n" << proxy.error().to_string();
    EXPECT_EQ(*proxy, nlohmann::json::parse(with_uuid(c.proxy))) << link;
  }
}

TEST_F(ShareLink, RefusesWhatAClashProxyCannotExpress) {
  struct Case {
    std::string link;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"just text", "line is not a share link"},
      // The frame says what is supported; the message does not say it a second time.
      {"VMESS://abc", "unsupported URI scheme"},
      {"://x", "unsupported URI scheme"},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@example.com:443?type=tcp",
       "ss plugin/transport parameters are not supported"},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@example.com:443?plugin=obfs",
       "protocol parameter unknown query parameter is not supported"},
      {"ss://YWVz@example.com:443", "ss missing cipher or password"},
      {"ss://YWVzOg==@example.com:443", "ss missing cipher or password"},
      {"ss://not*base64", "invalid Base64 encoding"},
      {"vmess://bm90IGpzb24=", "vmess Base64 is not valid JSON"},
      {"vmess://WzFd", "vmess JSON must be an object"},
      {"vmess://eyJhZGQiOiJhIiwicG9ydCI6NDQzLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFscG4iOiIifQ==",
       "vmess contains unsupported extension fields"},
      {"trojan://pw@h.example", "missing or invalid port"},
      {"hy2://pw@h.example:0", "missing or invalid port"},
      {"trojan://pw@h.example:99999", "invalid URI syntax"},
      {"trojan://pw@[::1:443", "invalid URI syntax"},
      {"trojan://pw@h.example:443/ws", "URI path must be passed via the `path` query parameter"},
      {"trojan://pw@h.example:443#%zz", "invalid URL escape sequence"},
      {"trojan://pw@h.example:443#%C3", "invalid UTF-8 escape sequence"},
      {"trojan://pw@h.example:443?security=none", "trojan only supports TLS"},
      {"trojan://p:w@h.example:443", "colon in trojan password must be URL-escaped"},
      {"trojan://pw@h.example:443?flow=", "trojan does not support encryption/flow parameters"},
      {"trojan://pw@h.example:443?sni=a&peer=b", "conflicting URI alias parameters"},
      {"trojan://pw@h.example:443?allowInsecure=1&skip-cert-verify=true",
       "conflicting URI alias parameters"},
      {"trojan://pw@h.example:443?sni=a&sni=a", "duplicate URI query parameter"},
      {"trojan://pw@h.example:443?zero_rtt=1", "protocol parameter zero_rtt is not supported"},
      {"trojan://pw@h.example:443?allowInsecure=yes", "invalid certificate verification parameter"},
      {"trojan://pw@h.example:443?serviceName=s", "serviceName is only supported for gRPC"},
      {"trojan://pw@h.example:443?type=grpc&host=h", "gRPC Host/path is not supported; use serviceName"},
      {"trojan://pw@h.example:443?type=tcp&host=h", "TCP carries unsupported Host/path obfuscation"},
      {"trojan://pw@h.example:443?type=WS", "unsupported transport type"},
      {"vless://not-a-uuid@h.example:443", "invalid vless UUID"},
      {"vless://UUID@h.example:443?encryption=aes", "vless encryption is not supported"},
      {"vless://UUID@h.example:443?security=tls&flow=xtls-rprx-vision&type=ws",
       "vless vision only supports TCP transport"},
      {"vless://UUID@h.example:443?security=none&flow=xtls-rprx-vision",
       "vless flow/fp requires TLS or REALITY"},
      {"vless://UUID@h.example:443?fp=", "vless flow/fp requires TLS or REALITY"},
      {"vless://UUID@h.example:443?security=tls&flow=xtls-rprx-direct", "unsupported vless flow"},
      {"vless://UUID@h.example:443?security=tls&pbk=PBK", "pbk/sid/spx are only supported for REALITY"},
      {"vless://UUID@h.example:443?security=xtls",
       "unsupported security mode (REALITY requires vless); refusing plaintext fallback"},
      {"vless://UUID@h.example:443?security=reality", "vless REALITY missing pbk (public-key)"},
      {"vless://UUID@h.example:443?security=reality&pbk=PBK&spx=%2F",
       "vless REALITY spx parameter is not supported"},
      {"vless://UUID@h.example:443?security=reality&pbk=AAEC%2B", "invalid vless REALITY pbk"},
      {"vless://UUID@h.example:443?security=reality&pbk=AAEC", "invalid vless REALITY pbk length"},
      {"vless://UUID@h.example:443?security=reality&pbk=PBK&sid=0123456789abcdef0",
       "invalid vless REALITY sid"},
      {"vless://UUID@h.example:443?security=reality&pbk=PBK&sid=abc", "invalid vless REALITY sid"},
      {"hy2://@h.example", "hy2 missing authentication password"},
      {"hy2://pw@h.example?obfs-password=x", "hy2 obfs-password requires obfs=salamander"},
      {"hy2://pw@h.example?obfs=salamander", "hy2 obfs=salamander missing obfs-password"},
      {"hy2://pw@h.example?obfs=other", "unsupported hy2 obfs"},
      {"hy2://pw@h.example?pinSHA256=", "hy2 pinSHA256 (certificate pinning) is not supported"},
      {"hy2://pw@h.example?insecure=on", "invalid certificate verification parameter"},
      {"tuic://UUID@h.example:443", "tuic missing password"},
      {"tuic://1234:pw@h.example:443", "invalid tuic UUID"},
      {"tuic://UUID%3A@h.example:443", "tuic password cannot be empty"},
      {"tuic://UUID:pw@h.example:443?congestion_control=new_reno",
       "tuic congestion_control is not supported"},
      {"tuic://UUID:pw@h.example:443?udp_relay_mode=x", "tuic udp_relay_mode is not supported"},
      {"tuic://UUID:pw@h.example:443?alpn=,%20,", "tuic alpn is empty"},
      {"tuic://UUID:pw@h.example:443?insecure=", "invalid certificate verification parameter"},
      {"tuic://UUID:pw@h.example:443?insecure=1&allow_insecure=0",
       "conflicting certificate verification alias parameters in URI"},
  };
  for (const Case& c : cases) {
    const std::string link = with_uuid(c.link);
    auto proxy = parse_share_link(link);
    ASSERT_FALSE(proxy) << link << " gave " << proxy->dump();
    EXPECT_EQ(proxy.error().kind(), store::CoreError::Kind::Network);
    EXPECT_EQ(proxy.error().to_string(), framed_en(c.message)) << link;
  }
}

TEST_F(ShareLink, VmessFieldRules) {
  // Each JSON object is the whole vmess payload.
  struct Case {
    std::string json;
    std::string message;  // empty: accepted
  };
  const std::string id = std::string(R"("id":")") + std::string(kUuid) + "\"";
  const std::vector<Case> cases = {
      {R"({"add":"a","port":443,)" + id + "}", ""},
      {R"({"add":"a","port":"+443",)" + id + "}", ""},
      {R"({"add":"a","port":443.0,)" + id + "}", "invalid vmess port"},
      {R"({"add":"a","port":0,)" + id + "}", "invalid vmess port"},
      {R"({"add":"a","port":65536,)" + id + "}", "invalid vmess port"},
      {R"({"add":"a","port":"44 3",)" + id + "}", "invalid vmess port"},
      {R"({"add":"a",)" + id + "}", "invalid vmess port"},
      {R"({"add":"a","port":443,"aid":"",)" + id + "}", "invalid vmess alterId"},
      {R"({"add":"a","port":443,"id":""})", "vmess missing field id"},
      {R"({"add":"a","port":443,"id":"xyz"})", "invalid vmess UUID"},
      {R"({"port":443,)" + id + "}", "vmess missing field add"},
      {R"({"add":"a","port":443,"ps":null,)" + id + "}", "vmess string field has invalid type"},
      {R"({"add":"a","port":443,"type":"http",)" + id + "}", "unsupported vmess transport header type"},
      {R"({"add":"a","port":443,"tls":"xtls",)" + id + "}", "unsupported vmess TLS mode"},
      {R"({"add":"a","port":443,"allowInsecure":1,)" + id + "}", "vmess boolean field has invalid type"},
      {R"({"add":"a","port":443,"net":"grpc","host":"h",)" + id + "}", "vmess gRPC Host is unsupported"},
      {R"({"add":"a","port":443,"fp":"",)" + id + "}", "vmess contains unsupported extension fields"},
  };
  for (const Case& c : cases) {
    std::string payload;
    // Base64 by hand keeps the test free of the codec it exercises indirectly.
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < c.json.size(); i += 3) {
      const std::uint32_t chunk = (static_cast<unsigned char>(c.json[i]) << 16) |
                                  (i + 1 < c.json.size() ? static_cast<unsigned char>(c.json[i + 1]) << 8 : 0) |
                                  (i + 2 < c.json.size() ? static_cast<unsigned char>(c.json[i + 2]) : 0);
      payload += kAlphabet[(chunk >> 18) & 63];
      payload += kAlphabet[(chunk >> 12) & 63];
      payload += i + 1 < c.json.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
      payload += i + 2 < c.json.size() ? kAlphabet[chunk & 63] : '=';
    }
    auto proxy = parse_share_link("vmess://" + payload);
    if (c.message.empty()) {
      EXPECT_TRUE(proxy) << c.json << ": " << proxy.error().to_string();
    } else {
      ASSERT_FALSE(proxy) << c.json;
      EXPECT_EQ(proxy.error().to_string(), framed_en(c.message)) << c.json;
    }
  }
}

TEST_F(ShareLink, RefusalsInChinese) {
  store::set_message_language("zh-CN");
  EXPECT_EQ(parse_share_link("just text").error().to_string(), framed_zh("节点不是分享链接"));
  EXPECT_EQ(parse_share_link("trojan://pw@h.example:443?plugin=x").error().to_string(),
            framed_zh("该协议参数 未知查询参数 暂不支持"));
  EXPECT_EQ(parse_share_link(with_uuid("vless://UUID@h.example:443?security=reality")).error().to_string(),
            framed_zh("vless REALITY 缺少 pbk（public-key）"));
}

TEST_F(ShareLink, DecodingPrimitives) {
  EXPECT_EQ(*decode_base64_text("dHJv\r\namFu\n"), "trojan");
  EXPECT_EQ(*decode_base64_text("PDw_Pz4-"), "<<?" "?>>");  // URL-safe, unpadded
  EXPECT_EQ(*decode_base64_text("  "), "");
  EXPECT_FALSE(decode_base64_text("QQ="));              // one '=' where two are needed
  EXPECT_FALSE(decode_base64_text("QQ\v=="));           // a vertical tab is not removed
  EXPECT_EQ(decode_base64_text("/w==").error().to_string(), framed_en("Base64 payload is not valid UTF-8"));

  EXPECT_EQ(*percent_decode_strict("%41+b"), "A+b");
  EXPECT_FALSE(percent_decode_strict("abc%4"));
  EXPECT_FALSE(percent_decode_strict("%g1"));

  const std::string_view accepted[] = {"a", "b"};
  auto params = parse_link_query("a=1+2&&b=%2B&", accepted);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at("a"), "1 2");
  EXPECT_EQ(params->at("b"), "+");
  EXPECT_EQ(parse_link_query("a", accepted)->at("a"), "");
  EXPECT_FALSE(parse_link_query("a=1&%61=1", accepted));  // equal after decoding
  EXPECT_TRUE(parse_link_query(std::nullopt, accepted)->empty());

  for (std::string_view ok : {"b831381d-6324-4d53-ad4f-8cda48b30811", "B831381D63244D53AD4F8CDA48B30811"}) {
    EXPECT_TRUE(is_uuid_text(ok)) << ok;
  }
  for (std::string_view bad : {"b831381d6-324-4d53-ad4f-8cda48b30811", "b831381d-6324-4d53-ad4f8cda48b30811",
                               "{b831381d-6324-4d53-ad4f-8cda48b3081}", "g831381d63244d53ad4f8cda48b30811"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
  EXPECT_EQ(parse_bool_text("1"), true);
  EXPECT_EQ(parse_bool_text("false"), false);
  EXPECT_EQ(parse_bool_text("True"), std::nullopt);
  EXPECT_EQ(parse_bool_text(""), std::nullopt);
}

}  // namespace
}  // namespace korvalen::import
