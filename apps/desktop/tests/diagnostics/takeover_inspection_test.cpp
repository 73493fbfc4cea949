/*
 * Checks two read-only views of how traffic is captured: whether the desktop's proxy settings
 * point at the mixed port, and which state the TUN device is in. The proxy part feeds fake
 * settings to inspect_network_services and flattens its result to a short string for a table of
 * cases. The TUN part moves through a stopped, a crashed and a running core, then breaks the
 * controller secret to tell "cannot know" from "not active".
 */
#include "diagnostics/takeover_inspection.h"

#include <gtest/gtest.h>

#include "diagnosis_test_support.h"
#include "korvalen/store/message_language.h"
#include "sysproxy/tun_switch.h"

namespace korvalen::desktop {
namespace {

using testing::DiagnosisApp;
using testing::RunningMihomo;

constexpr std::uint16_t kPort = 7897;

platform::ProxyConfig manual(const std::string& server, std::uint32_t extra_flags = 0) {
  platform::ProxyConfig config;
  config.flags = platform::kProxyFlagDirect | 2 | extra_flags;
  config.server = server;
  return config;
}

// Turns each outcome into text the case table can compare. Lists keep a fixed order, so "partial
// [GNOME][][KDE]" reads as configured, partial and off. In a mismatch the letters H, S and K stand
// for HTTP, HTTPS and SOCKS being right, with a dash for each that is not.
std::string describe(const Result<NetworkServiceInspection, std::string>& result) {
  if (!result) return "error: " + result.error();
  const auto names = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& name : list) out += (out.empty() ? "" : ",") + name;
    return "[" + out + "]";
  };
  if (std::holds_alternative<InspectionOff>(*result)) return "off";
  if (std::holds_alternative<InspectionConfigured>(*result)) return "configured";
  if (const auto* p = std::get_if<InspectionPartial>(&*result)) {
    return "partial " + names(p->configured) + names(p->partial) + names(p->off);
  }
  const auto& m = std::get<InspectionMismatch>(*result);
  return "mismatch " + names(m.automatic) + names(m.mismatched) + (m.http_ok ? "H" : "-") +
         (m.https_ok ? "S" : "-") + (m.socks_ok ? "K" : "-");
}

TEST(InspectNetworkServices, ClassifiesEachServiceAgainstTheMixedPort) {
  store::set_message_language("en");
  const std::string ours = "http=127.0.0.1:7897;https=127.0.0.1:7897;socks=127.0.0.1:7897";
  platform::ProxyConfig auto_detect;
  auto_detect.flags = platform::kProxyFlagDirect | 8;
  platform::ProxyConfig pac;
  pac.flags = platform::kProxyFlagDirect | 4;
  pac.pac_url = "http://wpad.test/proxy.pac";
  struct Case {
    std::map<std::string, platform::ProxyConfig, std::less<>> services;
    std::string expected;
  };
  // Two of three protocols on our port make a service partial, while a wrong port is a mismatch.
  // "localhost" is one too, although it names the same machine as 127.0.0.1. One automatic service
  // turns the whole result into a mismatch, even beside a correct KDE.
  const std::vector<Case> cases = {
      {{{"GNOME", {}}}, "off"},
      {{{"GNOME", manual(ours)}}, "configured"},
      {{{"GNOME", manual("http=127.0.0.1:7897;https=127.0.0.1:7897")}}, "partial [][GNOME][]"},
      {{{"GNOME", manual(ours)}, {"KDE", {}}}, "partial [GNOME][][KDE]"},
      {{{"GNOME", manual("127.0.0.1:9000")}}, "mismatch [][GNOME]---"},
      {{{"GNOME", manual("http=localhost:7897;https=localhost:7897;socks=localhost:7897")}},
       "mismatch [][GNOME]---"},
      {{{"GNOME", auto_detect}}, "mismatch [GNOME][]---"},
      {{{"GNOME", pac}, {"KDE", manual(ours)}}, "mismatch [GNOME][]---"},
      {{{"GNOME", manual("")}}, "mismatch [][GNOME]---"},  // flag 2 without any endpoint
      {{}, "error: No network services found to inspect"},
  };
  for (const Case& c : cases) {
    testing::FakeProxySettings settings;
    settings.services = c.services;
    EXPECT_EQ(describe(inspect_network_services(settings, kPort)), c.expected);
  }
  testing::FakeProxySettings refusing;
  refusing.services["GNOME"] = {};
  refusing.refuse_reads.insert("GNOME");
  // Only the prefix is compared, since the rest of the message is not fixed here.
  EXPECT_EQ(describe(inspect_network_services(refusing, kPort)).rfind("error: ", 0), 0u);
  // These tests have no fixture, so the language is put back by hand.
  store::set_message_language("");
}

std::string tun_config(std::uint16_t controller, std::uint16_t mixed) {
  return test_engine::testing::mihomo_config(controller, mixed) +
         "tun:\n  enable: true\n  device: Korvalen\n";
}

TEST(TunCaptureState, ReducesTheTunSituationToOneLabel) {
  DiagnosisApp stopped;
  EXPECT_EQ(tun_capture_state(*stopped.state, false), "off");
  EXPECT_EQ(tun_capture_state(*stopped.state, true), "inactive");

  RunningMihomo engine({{"tun_starts", true}}, true, tun_config);
  ASSERT_TRUE(engine.ready);
  // The engine's controller answers just as it does for the running app below; the recorded phase
  // alone makes this one inactive.
  DiagnosisApp crashed(testing::manager_reporting(engine, CoreState::Phase::Crashed));
  EXPECT_EQ(tun_capture_state(*crashed.state, true), "inactive");
  DiagnosisApp running(testing::manager_reporting(engine, CoreState::Phase::Running));
  // Reading the device name first shows that the controller query works, so the "inactive" that
  // follows comes from the missing adapter.
  EXPECT_EQ(read_core_tun_config({engine.controller, test_engine::testing::kSecret}).value(),
            std::optional<std::string>("Korvalen"));
  // No adapter of that name on this machine.
  EXPECT_EQ(tun_capture_state(*running.state, true), "inactive");

  // With a wrong secret the core's configuration cannot be read, so the answer is "unknown", not
  // "inactive". The lock is a temporary and is released at the end of this statement, before the
  // next call needs the record.
  running.state->engine_manager_handle()->state.lock()->controller_secret = "wrong";
  EXPECT_EQ(tun_capture_state(*running.state, true), "unknown");

  RunningMihomo plain;
  ASSERT_TRUE(plain.ready);
  // A core without a TUN device is a successful read holding no name, distinct from a failed read.
  EXPECT_EQ(read_core_tun_config({plain.controller, test_engine::testing::kSecret}).value(),
            std::nullopt);
}

}  // namespace
}  // namespace korvalen::desktop
