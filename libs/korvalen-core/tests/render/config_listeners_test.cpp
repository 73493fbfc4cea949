/*
 * Checks which local TCP listeners are read out of a rendered configuration, for sing-box's JSON
 * inbounds and mihomo's YAML port keys. The tables go through expect_listeners, which compares
 * field by field and in order, with the mixed port expected first wherever the configuration puts
 * it. The last test ties this reading to apply_runtime_settings: the list that call hands back
 * must equal the one parsed from the text it returns.
 */
#include "korvalen/render/config_listeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korvalen/render/runtime_settings.h"
#include "korvalen/store/message_language.h"

namespace korvalen::render {
namespace {

using store::EngineKind;
using Kind = ConfigListener::Kind;

// For sing-box, type is the inbound's type and tag may be empty when the inbound has none; for
// mihomo, type is the port key itself and tag stays empty. The host is the address to connect to,
// so a wildcard listen is expected as 127.0.0.1.
struct Expected {
  Kind kind;
  std::string type;
  std::string tag;
  std::string host;
  std::uint16_t port;
};

void expect_listeners(EngineKind engine, std::string_view config,
                      const std::vector<Expected>& expected) {
  const std::vector<ConfigListener> listeners = config_listeners(engine, config);
  // The size check comes first because the loop indexes listeners by expected's length. A failure
  // here leaves only this helper; the calling test goes on.
  ASSERT_EQ(listeners.size(), expected.size()) << config;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listeners[i].kind, expected[i].kind);
    EXPECT_EQ(listeners[i].type, expected[i].type);
    EXPECT_EQ(listeners[i].tag, expected[i].tag);
    EXPECT_EQ(listeners[i].host, expected[i].host);
    EXPECT_EQ(listeners[i].port, expected[i].port);
  }
}

TEST(ConfigListeners, SingBoxListsTheMixedPortFirstAndEveryTcpInbound) {
  struct Case {
    const char* name;
    std::string inbounds;
    std::vector<Expected> expected;
  };
  // The last case mixes reasons to be left out: tun has no port, hysteria2 and a udp-only
  // shadowsocks do not listen on TCP, one direct inbound lacks listen_port, and "odd" is not an
  // object. Only the direct inbound on port 6 remains, and with no listen address it is reported
  // at 127.0.0.1.
  const std::vector<Case> cases = {
      {"none", "[]", {}},
      {"socks before mixed",
       R"([{"type":"socks","tag":"s","listen":"127.0.0.1","listen_port":1080},
           {"type":"mixed","tag":"mixed-in","listen":"::","listen_port":7897}])",
       {{Kind::MixedPort, "mixed", "mixed-in", "127.0.0.1", 7897},
        {Kind::Inbound, "socks", "s", "127.0.0.1", 1080}}},
      {"IPv6 loopback and the wildcard",
       R"([{"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":7},
           {"type":"http","listen":"::1","listen_port":8},
           {"type":"shadowsocks","tag":"ss","listen":"0.0.0.0","listen_port":9}])",
       {{Kind::MixedPort, "mixed", "m", "127.0.0.1", 7},
        {Kind::Inbound, "http", "", "::1", 8},
        {Kind::Inbound, "shadowsocks", "ss", "127.0.0.1", 9}}},
      {"no TCP port",
       R"([{"type":"tun","tag":"tun-in"},{"type":"hysteria2","listen":"::","listen_port":4},
           {"type":"shadowsocks","network":"udp","listen":"::","listen_port":5},
           {"type":"direct","listen":"::"},{"type":"direct","network":"tcp","listen_port":6},
           "odd"])",
       {{Kind::Inbound, "direct", "", "127.0.0.1", 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_listeners(EngineKind::SingBox, R"({"inbounds":)" + c.inbounds + "}", c.expected);
  }
  // Neither broken JSON nor a valid document that is not an object is an error: both give an empty
  // list.
  expect_listeners(EngineKind::SingBox, "{", {});
  expect_listeners(EngineKind::SingBox, "[]", {});
}

TEST(ConfigListeners, MihomoListsItsPortKeys) {
  expect_listeners(EngineKind::Mihomo,
                   "port: 7890\nsocks-port: 7891\nmixed-port: 7897\nredir-port: 7892\n"
                   "bind-address: '127.0.0.1'\n",
                   {{Kind::MixedPort, "mixed-port", "", "127.0.0.1", 7897},
                    {Kind::MihomoPort, "port", "", "127.0.0.1", 7890},
                    {Kind::MihomoPort, "socks-port", "", "127.0.0.1", 7891}});
  expect_listeners(EngineKind::Mihomo, "mixed-port: 1\nbind-address: '*'\nport: 0\n",
                   {{Kind::MixedPort, "mixed-port", "", "127.0.0.1", 1}});
  expect_listeners(EngineKind::Mihomo, "proxies: [\n", {});
}

// What the runtime settings write is what a started core is waited for, and they tell it as
// they write it.
TEST(ConfigListeners, FollowTheRuntimeSettings) {
  store::set_message_language("en");
  // Compares by hand every field that Expected holds, over the whole list; the size test must come
  // first, as std::equal with three iterators would otherwise read past a shorter b.
  const auto same = [](const std::vector<ConfigListener>& a, const std::vector<ConfigListener>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
             return x.kind == y.kind && x.type == y.type && x.tag == y.tag && x.host == y.host &&
                    x.port == y.port;
           });
  };
  RuntimeSettings settings;
  settings.mixed_port = 7897;
  settings.engine = EngineKind::SingBox;
  // Both calls below share this vector, so the second must replace the sing-box entries, not
  // append to them, or the last comparison fails.
  std::vector<ConfigListener> told;
  const auto singbox = apply_runtime_settings(
      R"({"inbounds":[{"type":"socks","tag":"socks-in","listen":"::","listen_port":1080}]})",
      settings, &told);
  ASSERT_TRUE(singbox) << singbox.error();
  // The input has no mixed inbound: the settings add one, tagged mixed-in on port 7897, and the
  // profile's own socks inbound stays listed after it.
  expect_listeners(EngineKind::SingBox, *singbox,
                   {{Kind::MixedPort, "mixed", "mixed-in", "127.0.0.1", 7897},
                    {Kind::Inbound, "socks", "socks-in", "127.0.0.1", 1080}});
  EXPECT_TRUE(same(told, config_listeners(EngineKind::SingBox, *singbox)));
  settings.engine = EngineKind::Mihomo;
  const auto mihomo =
      apply_runtime_settings("port: 7890\nmixed-port: 1\nrules: []\n", settings, &told);
  ASSERT_TRUE(mihomo) << mihomo.error();
  // The settings' 7897 wins over the profile's mixed-port 1, and the profile's port 7890 is no
  // longer a listener.
  expect_listeners(EngineKind::Mihomo, *mihomo,
                   {{Kind::MixedPort, "mixed-port", "", "127.0.0.1", 7897}});
  EXPECT_TRUE(same(told, config_listeners(EngineKind::Mihomo, *mihomo)));
}

}  // namespace
}  // namespace korvalen::render
