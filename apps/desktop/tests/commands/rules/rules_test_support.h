#pragma once

// The fixture of the rules command tests: an AppState over a temporary data directory with the
// rules commands registered on the real dispatcher, and a profile with a few nodes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../engine/engine_test_support.h"
#include "../../support/command_app_fixture.h"
#include "commands/engine/engine_commands.h"
#include "commands/rules/rules_commands.h"
#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "korvalen/json/json_to_nlohmann.h"

namespace korvalen::desktop::testing {

// Three nodes, two groups of the profile's own and a rule that names one of them.
inline constexpr const char* kNodesProfile =
    "proxies:\n"
    "  - {name: HK-01, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: pw}\n"
    "  - {name: HK-02, type: ss, server: 127.0.0.1, port: 8389, cipher: aes-128-gcm, password: pw}\n"
    "  - {name: JP-01, type: ss, server: 127.0.0.1, port: 8390, cipher: aes-128-gcm, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK-01, HK-02, JP-01]}\n"
    "  - {name: Auto, type: select, proxies: [HK-01]}\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.net,Auto\n"
    "  - MATCH,Proxy\n";

inline store::StoreSchema store_with_nodes_profile() {
  store::StoreSchema schema = store_with_test_profile(fresh_port());
  schema.profiles.front().content = kNodesProfile;
  return schema;
}

class RulesCommandsTest : public CommandAppTest {
 protected:
  RulesCommandsTest() : CommandAppTest(register_rules_commands) {}

  // The app over `store` (its profile must be one the test engine takes) with the test engine
  // installed as mihomo and started through core_start.
  void build_running_app(store::StoreSchema store) {
    write_valid_geo_data(data_dir_ / "runtime");
    const auto mihomo = install_test_engine(data_dir_ / "binaries", "mihomo");
    auto manager = new_engine_manager(mihomo, data_dir_ / "runtime",
                                      test_start_settings(dir_.path()));
    set_engine_event_sink(*manager, make_core_status_listener(app_));
    build_app(std::move(store), std::move(manager));
    register_engine_commands(dispatcher_);
    const CommandReply started = call(dispatcher_, "core_start");
    ASSERT_TRUE(started.ok) << started.json;
  }

  // The rules the running core loaded, as its controller lists them. The runtime settings put
  // their own private-network rules first; the index of the first rule after them is returned
  // in `first`.
  nlohmann::json running_rules(std::size_t& first) {
    nlohmann::json rules = running_rules();
    first = 0;
    while (rules.is_array() && first < rules.size() && rules[first]["type"] == "IPCIDR" &&
           rules[first]["proxy"] == "DIRECT") {
      ++first;
    }
    return rules;
  }

  // The rules the running core loaded, as its controller lists them.
  nlohmann::json running_rules() {
    const auto endpoint = running_controller_endpoint(state());
    EXPECT_TRUE(endpoint) << endpoint.error();
    if (!endpoint) return nullptr;
    const auto loaded = controller_get_json(*endpoint, "/rules");
    EXPECT_TRUE(loaded) << loaded.error();
    if (!loaded) return nullptr;
    return json::to_nlohmann(*loaded)["rules"];
  }

  bool saved() { return std::filesystem::exists(data_dir_ / "store.json"); }
  // The reply with its keys in the order they were sent.
  nlohmann::ordered_json get(const std::string& command) {
    const CommandReply reply = call(dispatcher_, command);
    EXPECT_TRUE(reply.ok) << reply.json;
    return nlohmann::ordered_json::parse(reply.json);
  }
};

}  // namespace korvalen::desktop::testing
