#pragma once

// Controller tests: the test engine started as mihomo with a configuration of the test's own,
// and a canned-answer controller on a loopback server for the answers an engine never gives.

#include <map>
#include <string>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../tools/test-engine/tests/engine_fixtures.h"
#include "controller/controller_client.h"

namespace korvalen::desktop::testing {

using test_engine::testing::RunningMihomo;

inline ControllerEndpoint endpoint_of(const test_engine::testing::RunningEngine& engine) {
  return ControllerEndpoint{engine.controller, test_engine::testing::kSecret};
}

// A node whose name holds a CJK character, a blank and a slash, beside a selector and a
// url-test group; MATCH goes to the selector.
inline constexpr const char* kOddNode = "東 01/x";

inline std::string odd_names_config(std::uint16_t controller, std::uint16_t mixed) {
  return "mixed-port: " + std::to_string(mixed) + "\n" +
         "external-controller: 127.0.0.1:" + std::to_string(controller) + "\n" +
         "secret: " + test_engine::testing::kSecret + "\n" +
         "proxies:\n"
         "  - {name: \"東 01/x\", type: ss}\n"
         "  - {name: HK-01, type: vmess}\n"
         "proxy-groups:\n"
         "  - {name: Auto, type: url-test, proxies: [\"東 01/x\", HK-01]}\n"
         "  - {name: Proxy, type: select, proxies: [Auto, HK-01]}\n"
         "rules:\n"
         "  - DOMAIN-SUFFIX,example.com,HK-01\n"
         "  - MATCH,Proxy\n";
}

// Answers GET requests from a table of path → JSON text (404 for anything else).
class CannedController {
 public:
  explicit CannedController(std::map<std::string, std::string> answers) {
    server_.set_handler([answers = std::move(answers)](const platform::testing::Request& request) {
      const auto found = answers.find(request.target);
      if (found == answers.end()) return platform::testing::Response::text(404, "{}");
      return platform::testing::Response::text(200, found->second);
    });
  }
  ControllerEndpoint endpoint() const { return {server_.port(), "canned"}; }
  std::vector<platform::testing::Request> requests() const { return server_.requests(); }

 private:
  platform::testing::LoopbackServer server_;
};

}  // namespace korvalen::desktop::testing
