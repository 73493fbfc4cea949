// The test engine's controller answers as the pinned engines' do: GET /configs (keys, their
// order and their defaults) and GET /version of each engine started on the same small
// configuration, the real one beside the test engine. The ports differ and are compared apart.

#include <fcntl.h>
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "engine_harness.h"

namespace korvalen::test_engine::testing {
namespace {

using OrderedJson = nlohmann::ordered_json;

struct EngineAnswers {
  OrderedJson configs;
  OrderedJson version;
  std::string log;
};

// Starts the real engine at `real`, or the test engine when it is empty, on `config` (with the
// ports filled in), waits until it has applied the configuration, and reads the two answers.
// mihomo answers its controller first, binds its listeners next and sets its geodata updater
// last: its answer counts once the mixed port takes connections and the update interval (24
// hours in every case here) shows.
EngineAnswers answers_of(const std::filesystem::path& real, bool mihomo, const std::string& config) {
  EngineDir dir(mihomo ? "mihomo" : "sing-box");
  const std::filesystem::path executable = real.empty() ? dir.executable() : real;
  const std::uint16_t controller = free_port();
  const std::uint16_t mixed = free_port();
  std::string text = config;
  for (const auto& [placeholder, port] :
       {std::pair<std::string, std::uint16_t>{"{controller}", controller}, {"{mixed}", mixed}}) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
      text.replace(at, placeholder.size(), std::to_string(port));
    }
  }
  const std::string file = mihomo ? "config.yaml" : "config.json";
  dir.write(file, text);
  const std::filesystem::path output_path = dir.path() / "output.log";
  platform::UniqueFd output(
      ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = mihomo ? std::vector<std::string>{"-d", dir.path().string(), "-f",
                                                        (dir.path() / file).string()}
                             : std::vector<std::string>{"run", "-D", dir.path().string(), "-c",
                                                        file, "--disable-color"};
  request.environment = platform::inherited_environment();
  request.descriptors = {{1, output.get()}, {2, output.get()}};
  auto child = platform::spawn_process(request);
  EngineAnswers answers;
  if (!child) {
    answers.log = child.error().to_string();
    return answers;
  }
  Client client;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    try {
      client.connect(mixed);
      answers.configs = OrderedJson::parse(client.get(controller, "/configs").body);
      ready = !mihomo || answers.configs.value("geo-update-interval", 0) != 0;
    } catch (const std::exception&) {
    }
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  if (ready) {
    answers.version = OrderedJson::parse(client.get(controller, "/version").body);
  } else {
    answers.configs = nullptr;
  }
  (void)child->send_signal(SIGTERM);
  (void)child->wait_until(std::chrono::steady_clock::now() + kDeadline);
  answers.log = read_text(output_path);
  return answers;
}

struct AnswerCase {
  const char* name;
  bool mihomo;
  const char* config;
};

class RealEngineAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(RealEngineAnswers, ConfigsAndVersionMatch) {
  const AnswerCase& c = GetParam();
  const std::filesystem::path real =
      c.mihomo ? korvalen::testing::real_mihomo() : korvalen::testing::real_sing_box();
  KV_REAL_ENGINE(real);
  EngineAnswers expected = answers_of(real, c.mihomo, c.config);
  ASSERT_FALSE(expected.configs.is_null()) << expected.log;
  EngineAnswers got = answers_of({}, c.mihomo, c.config);
  ASSERT_FALSE(got.configs.is_null()) << got.log;
  // mihomo shows the mixed port it listens on; each engine had its own.
  if (c.mihomo) {
    EXPECT_NE(got.configs["mixed-port"], 0);
    got.configs["mixed-port"] = expected.configs["mixed-port"];
  }
  EXPECT_EQ(got.configs.dump(), expected.configs.dump());
  EXPECT_EQ(got.version.dump(), expected.version.dump());
}

INSTANTIATE_TEST_SUITE_P(
    Minimal, RealEngineAnswers,
    ::testing::Values(
        AnswerCase{"Mihomo", true,
                   "mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{controller}\n"},
        AnswerCase{"MihomoLanAndAuth", true, R"(mixed-port: {mixed}
external-controller: 127.0.0.1:{controller}
allow-lan: true
bind-address: 127.0.0.1
authentication: ["alice:pw"]
skip-auth-prefixes: [127.0.0.1/32]
ipv6: false
mode: global
log-level: warning
tun: {stack: system, mtu: 1500, device: kv-none}
)"},
        AnswerCase{"SingBox", false, R"({
  "log": {"level": "warn"},
  "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {mixed}}],
  "outbounds": [{"type": "selector", "tag": "proxy", "outbounds": ["direct"]},
                {"type": "direct", "tag": "direct"}],
  "route": {"final": "proxy", "rules": [{"clash_mode": "Direct", "outbound": "direct"}]},
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:{controller}"}}})"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace korvalen::test_engine::testing
