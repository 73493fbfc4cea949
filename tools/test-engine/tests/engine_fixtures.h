#pragma once

// Test support: a mihomo or sing-box copy of the test engine with a small configuration,
// started and ready, and the configurations the tests share.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine_harness.h"

namespace korvalen::test_engine::testing {

inline constexpr const char* kSecret = "s3cret";

// Controller, mixed port and secret, then three proxies, two groups and two rules.
inline std::string mihomo_config(std::uint16_t controller, std::uint16_t mixed) {
  return "mixed-port: " + std::to_string(mixed) + "\n" +
         "external-controller: 127.0.0.1:" + std::to_string(controller) + "\n" +
         "secret: " + kSecret + "\n" +
         "proxies:\n"
         "  - {name: HK-01, type: ss, udp: true}\n"
         "  - {name: US 02/b, type: vmess}\n"
         "  - {name: JP-03, type: trojan}\n"
         "proxy-groups:\n"
         "  - {name: Proxy, type: select, proxies: [HK-01, US 02/b, DIRECT]}\n"
         "  - {name: Auto, type: url-test, proxies: [HK-01, JP-03], url: 'http://probe.test/204'}\n"
         "rules:\n"
         "  - DOMAIN-SUFFIX,example.com,Auto\n"
         "  - MATCH,Proxy\n";
}

// A selector over two nodes, a direct outbound, a Direct clash mode.
inline nlohmann::json singbox_config(std::uint16_t controller, std::uint16_t mixed) {
  return {
      {"log", {{"level", "info"}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
      {"outbounds",
       {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-a", "node-b"}}},
        {{"type", "vmess"}, {"tag", "node-a"}, {"server", "a.test"}, {"server_port", 443}},
        {{"type", "trojan"}, {"tag", "node-b"}, {"server", "b.test"}, {"server_port", 443}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"route",
       {{"final", "proxy"}, {"rules", {{{"clash_mode", "Direct"}, {"outbound", "direct"}}}}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(controller)},
          {"secret", kSecret}}}}}};
}

// A started engine copy; `ready` once its controller answered.
struct RunningEngine {
  RunningEngine(const std::string& engine_name, const nlohmann::json& knobs)
      : dir(engine_name), controller(free_port()), mixed(free_port()) {
    if (!knobs.empty()) dir.behaviour(knobs);
  }
  void start(std::vector<std::string> arguments, bool await_ready = true) {
    process.emplace(dir, std::move(arguments));
    if (await_ready) ready = client.wait_ready(controller, kSecret);
  }
  HttpReply get(const std::string& target) { return client.get(controller, target, kSecret); }
  HttpReply send(http::verb method, const std::string& target, const std::string& body) {
    return client.request(controller, method, target, kSecret, body);
  }
  std::string output() const { return process ? process->output() : ""; }
  // Ends the engine and takes fresh ports for its next start. The old ones are not bound again:
  // once the engine let them go, another test's outgoing connection may hold one of them as its
  // local port until long after the restart.
  void stop_for_restart() {
    (void)process->child().send_signal(SIGTERM);
    (void)process->wait_exit();
    ready = false;
    controller = free_port();
    mixed = free_port();
  }

  EngineDir dir;
  std::uint16_t controller;
  std::uint16_t mixed;
  Client client;
  std::optional<EngineProcess> process;
  bool ready = false;
};

// mihomo with `config.yaml` in its home directory: mihomo_config() unless `config` makes one
// from the controller and mixed ports.
struct RunningMihomo : RunningEngine {
  using ConfigMaker = std::function<std::string(std::uint16_t controller, std::uint16_t mixed)>;
  explicit RunningMihomo(const nlohmann::json& knobs = nlohmann::json::object(),
                         bool await_ready = true, const ConfigMaker& config = mihomo_config)
      : RunningEngine("mihomo", knobs), make_config(config) {
    dir.write("config.yaml", make_config(controller, mixed));
    start({"-d", dir.path().string(), "-f", (dir.path() / "config.yaml").string()}, await_ready);
  }
  // Stops the engine and starts it again from the same home directory, on fresh ports.
  void restart() {
    stop_for_restart();
    dir.write("config.yaml", make_config(controller, mixed));
    start({"-d", dir.path().string(), "-f", (dir.path() / "config.yaml").string()});
  }

  ConfigMaker make_config;
};

// sing-box run in its own directory with `config.json` there: singbox_config() unless `config`
// makes one from the controller and mixed ports.
struct RunningSingBox : RunningEngine {
  using ConfigMaker = std::function<nlohmann::json(std::uint16_t controller, std::uint16_t mixed)>;
  explicit RunningSingBox(const ConfigMaker& config = singbox_config,
                          const nlohmann::json& knobs = nlohmann::json::object())
      : RunningEngine("sing-box", knobs), make_config(config) {
    dir.write("config.json", make_config(controller, mixed).dump());
    start({"run", "-D", dir.path().string(), "-c", "config.json", "--disable-color"});
  }
  // Stops the engine and starts it again in the same directory, on fresh ports.
  void restart() {
    stop_for_restart();
    dir.write("config.json", make_config(controller, mixed).dump());
    start({"run", "-D", dir.path().string(), "-c", "config.json", "--disable-color"});
  }

  ConfigMaker make_config;
};

// The first line of `output` holding `needle`, or "" when none does.
inline std::string line_with(const std::string& output, const std::string& needle) {
  const auto at = output.find(needle);
  if (at == std::string::npos) return "";
  const auto start = output.rfind('\n', at);
  const auto end = output.find('\n', at);
  return output.substr(start == std::string::npos ? 0 : start + 1,
                       end == std::string::npos
                           ? std::string::npos
                           : end - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace korvalen::test_engine::testing
