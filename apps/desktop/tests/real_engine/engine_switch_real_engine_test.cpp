// The engine choice in Global mode against the real mihomo and the real sing-box at the pinned
// versions, driven through the commands as the windows send them: a profile that names only what
// to proxy and ends MATCH,DIRECT, the core in Global with a node picked in GLOBAL, then the
// switch to sing-box and back. Under both engines the Nodes page lists one GLOBAL group that
// takes a choice, and the node picked under one engine carries Global's traffic under the other:
// Global never falls back to DIRECT behind the user's back.
//
// The nodes are proxies on loopback that play every site themselves, and both engines resolve
// through a DNS server on loopback, so no request and no lookup leaves the machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../../libs/korvalen-platform/tests/support/loopback_dns.h"
#include "../../../../libs/korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "korvalen/store/message_language.h"
#include "real_engine_program.h"
#include "real_mihomo_support.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::testing::LoopbackDns;
using platform::testing::LoopbackProxy;
using testing::call;

class RealEngineSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(korvalen::testing::real_mihomo());
    KV_REAL_ENGINE(korvalen::testing::real_sing_box());
    store::set_message_language("en");
    testing::write_valid_geo_data(data_dir_ / "runtime");
    const fs::path mihomo = testing::install_real_engine(korvalen::testing::real_mihomo(),
                                                         data_dir_ / "binaries", "mihomo");
    testing::install_real_engine(korvalen::testing::real_sing_box(), data_dir_ / "binaries",
                                 "sing-box");

    store::StoreSchema schema = store::default_store();
    schema.engine.engine = store::EngineKind::Mihomo;
    schema.engine.mixed_port = mixed_port_;
    schema.engine.flag_emoji = false;
    const std::string resolver = "udp://127.0.0.1:" + std::to_string(dns_.port());
    schema.dns.mode = store::DnsMode::Custom;
    schema.dns.proxy_nameservers = {resolver};
    schema.dns.direct_nameservers = {resolver};
    store::Profile profile;
    profile.id = "p1";
    profile.name = "Listed only";
    profile.content = profile_text();
    schema.profiles.push_back(std::move(profile));
    schema.active_profile = "p1";
    testing::manage_program_state(app_, shell_, dispatcher_, mihomo, data_dir_, dir_.path(),
                                  std::move(schema));
  }
  void TearDown() override {
    testing::stop_program_core(app_);
    store::set_message_language("");
  }

  std::string profile_text() const {
    return "proxies:\n" + testing::loopback_node_entry("Alpha", "http", alpha_.port()) +
           testing::loopback_node_entry("Beta", "socks5", beta_.port()) +
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [Alpha, Beta]}\n"
           "rules:\n"
           "  - DOMAIN-SUFFIX,proxied.example,Proxy\n"
           "  - MATCH,DIRECT\n";
  }

  Json run(const std::string& command, const Json& args = Json::object()) {
    const CommandReply reply = call(dispatcher_, command, args.dump());
    EXPECT_TRUE(reply.ok) << command << " " << args.dump() << ": " << reply.json << "\n"
                          << testing::read_text(data_dir_ / "runtime" / "core-stdio.log");
    return reply.json.empty() ? Json() : Json::parse(reply.json, nullptr, false);
  }

  // The GLOBAL groups the Nodes page lists.
  std::vector<Json> listed_globals() {
    std::vector<Json> globals;
    for (const Json& group : run("proxies_snapshot")) {
      if (group.value("name", "") == "GLOBAL") globals.push_back(group);
    }
    return globals;
  }

  // The node that answered a GET of a site no rule names, through the mixed port.
  std::string carrier() {
    const std::string body =
        testing::fetch_through_mixed_port(mixed_port_, "http://elsewhere.example/");
    for (const LoopbackProxy* node : {&alpha_, &beta_}) {
      if (body == "node " + node->name() + " answered for elsewhere.example") return node->name();
    }
    return body;
  }

  // Under the running engine: Global, one GLOBAL group on the Nodes page that takes a choice and
  // uses `node`, and `node` carrying the traffic.
  void expect_global_on(const std::string& node, const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(run("core_mode"), "global");
    const std::vector<Json> globals = listed_globals();
    ASSERT_EQ(globals.size(), 1u);
    EXPECT_EQ(globals[0]["kind"], "Selector") << globals[0];
    EXPECT_EQ(globals[0]["selectable"], true) << globals[0];
    EXPECT_EQ(globals[0]["now"], node) << globals[0];
    std::vector<std::string> members;
    for (const Json& member : globals[0]["nodes"]) members.push_back(member.value("name", ""));
    EXPECT_EQ(members, (std::vector<std::string>{"DIRECT", "REJECT", "Alpha", "Beta", "Proxy"}));
    EXPECT_EQ(carrier(), node);
  }

  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  std::uint16_t mixed_port_ = testing::fresh_port();
  LoopbackProxy alpha_{"Alpha"};
  LoopbackProxy beta_{"Beta"};
  LoopbackDns dns_;
  testing::RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
};

TEST_F(RealEngineSwitch, GlobalKeepsThePickedNodeAcrossTheEngineChoiceBothWays) {
  ASSERT_TRUE(call(dispatcher_, "core_start").ok)
      << testing::read_text(data_dir_ / "runtime" / "core-stdio.log");
  run("set_core_mode", {{"mode", "global"}});
  run("select_proxy", {{"group", "GLOBAL"}, {"name", "Alpha"}});
  expect_global_on("Alpha", "mihomo");

  run("set_engine", {{"engine", "singbox"}});
  ASSERT_EQ(run("core_status").value("state", ""), "Running");
  expect_global_on("Alpha", "sing-box after the switch");

  run("select_proxy", {{"group", "GLOBAL"}, {"name", "Beta"}});
  expect_global_on("Beta", "sing-box after a pick");

  run("set_engine", {{"engine", "mihomo"}});
  ASSERT_EQ(run("core_status").value("state", ""), "Running");
  expect_global_on("Beta", "mihomo after the switch back");
  run("core_stop");
}

}  // namespace
}  // namespace korvalen::desktop
