// The real engines at the pinned versions judge what the client writes for them: every expected
// configuration the suites hold is accepted by `sing-box check` or `mihomo -t`, and so is what
// the sing-box conversion makes of representative profiles. Converted profiles are run by the
// real sing-box, with proxies on loopback as their nodes (they play every site themselves), to
// show that the IP rules match a name through its address as mihomo matches it, what the
// engine's lookup costs, and that domain rules and rule-set downloads work as written.
//
// Only loopback is reached: the converted DNS servers are a loopback DNS server (or loopback
// ports where nothing listens), every address a name resolves to is one a loopback node plays,
// and the run's remote rule sets are served on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../korvalen-platform/tests/support/engine_traffic.h"
#include "../../../korvalen-platform/tests/support/loopback_dns.h"
#include "../../../korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../korvalen-platform/tests/support/loopback_server.h"
#include "../../../korvalen-platform/tests/support/real_engines.h"
#include "../../../korvalen-platform/tests/support/temp_dir.h"
#include "../../../korvalen-platform/tests/support/test_ports.h"
#include "korvalen/convert/singbox_convert.h"
#include "korvalen/platform/http_client.h"
#include "korvalen/platform/process.h"
#include "korvalen/render/runtime_settings.h"
#include "korvalen/store/message_language.h"

namespace korvalen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using korvalen::testing::real_mihomo;
using korvalen::testing::real_sing_box;
using platform::testing::LoopbackDns;
using platform::testing::LoopbackProxy;
using platform::testing::LoopbackServer;
using platform::testing::Response;
using platform::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path data_dir() { return KORVALEN_TEST_DATA_DIR; }

// The files of data/`folder` whose names end in `extension`, in name order.
std::vector<fs::path> data_files(const std::string& folder, const std::string& extension) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(data_dir() / folder)) {
    if (entry.path().extension() == extension) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::uint16_t free_port() {
  const auto port = platform::testing::reserve_test_port();
  if (!port) ADD_FAILURE() << "no free test port";
  return port.value_or(0);
}

// An engine started in `dir`, its standard output and error going to one file there. The engine
// is killed when the handle ends.
class Engine {
 public:
  Engine(const fs::path& executable, std::vector<std::string> arguments, const fs::path& dir)
      : log_(dir / "engine-output.log") {
    platform::UniqueFd output(
        ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnRequest request;
    request.executable = executable;
    request.arguments = std::move(arguments);
    request.environment = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
    request.descriptors = {{1, output.get()}, {2, output.get()}};
    request.working_directory = dir;
    request.parent_death_signal = SIGKILL;
    auto child = platform::spawn_process(request);
    if (!child) {
      ADD_FAILURE() << executable << ": " << child.error().to_string();
      return;
    }
    child_.emplace(std::move(*child));
  }

  bool started() const { return child_.has_value(); }
  std::string output() const { return read_file(log_); }

  // How it ended, waiting at most `limit`; nothing while it still runs.
  std::optional<platform::ExitStatus> wait_for(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    auto status = child_->wait_until(std::chrono::steady_clock::now() + limit);
    return status ? *status : std::nullopt;
  }

  // Empty once traffic passes through the mixed port `port` (engine_traffic.h) before the engine
  // ends or `limit` passes; otherwise why not.
  std::string serves(std::uint16_t port, std::chrono::milliseconds limit) {
    if (!child_) return "the engine did not start";
    return platform::testing::wait_traffic_passes(
        port,
        [&] {
          pollfd ended{child_->pidfd(), POLLIN, 0};
          return ::poll(&ended, 1, 0) != 0;
        },
        limit);
  }

  void kill() {
    if (child_) (void)child_->kill_and_wait();
  }

 private:
  fs::path log_;
  std::optional<platform::ChildProcess> child_;
};

struct Verdict {
  bool accepted = false;
  std::string output;  // what the engine printed, for the failure message
};

// A one-shot run of an engine's own configuration check.
Verdict check_with(const fs::path& engine, std::vector<std::string> arguments) {
  TempDir dir;
  Engine run(engine, std::move(arguments), dir.path());
  const auto status = run.wait_for(60s);
  if (!status) run.kill();
  return {status && status->exited_with(0), run.output()};
}

Verdict sing_box_check(const fs::path& config) {
  return check_with(real_sing_box(), {"check", "-c", config.string()});
}

Verdict sing_box_check_text(const std::string& config) {
  TempDir dir;
  const fs::path file = dir.path() / "config.json";
  std::ofstream(file, std::ios::binary) << config;
  return sing_box_check(file);
}

TEST(RealEngineCheck, SingBoxAcceptsEveryExpectedConfiguration) {
  KV_REAL_ENGINE(real_sing_box());
  std::vector<fs::path> files = data_files("render", ".json");
  for (const fs::path& file : data_files("convert", ".json")) files.push_back(file);
  ASSERT_GE(files.size(), 5u);
  for (const fs::path& file : files) {
    const Verdict verdict = sing_box_check(file);
    EXPECT_TRUE(verdict.accepted) << file << " refused by sing-box check:\n" << verdict.output;
  }
}

// Profiles with inbounds of their own, as the runtime settings leave them for a run with TUN
// capture on and off: their rules name the TUN inbound that is replaced or left out.
TEST(RealEngineCheck, SingBoxAcceptsProfileInboundsAfterTheRuntimeSettings) {
  KV_REAL_ENGINE(real_sing_box());
  const std::vector<std::string> profiles = {
      R"({"inbounds":[{"type":"shadowsocks","listen":"::","listen_port":8080,"network":"tcp",
          "method":"2022-blake3-aes-128-gcm","password":"Gn1JUS14bLUHgv1cWDDp4A=="}],
          "outbounds":[{"type":"direct"}],"route":{"rules":[{"port":53,"action":"hijack-dns"}]}})",
      R"({"inbounds":[{"type":"socks","tag":"socks-in","listen":"0.0.0.0","listen_port":1080},
          {"type":"mixed","tag":"second","listen_port":1081,"set_system_proxy":true}],
          "outbounds":[{"type":"direct","tag":"direct"}]})",
      R"({"inbounds":[{"type":"tun","tag":"their-tun","address":["172.18.0.1/30"]}],
          "outbounds":[{"type":"direct","tag":"direct"}],
          "dns":{"servers":[{"type":"local","tag":"local"}],
                 "rules":[{"inbound":"their-tun","action":"route","server":"local"}]},
          "route":{"rules":[{"inbound":["their-tun"],"action":"sniff"},
            {"type":"logical","mode":"or","rules":[{"inbound":"their-tun"},{"port":53}],
             "action":"hijack-dns"}]}})",
  };
  for (const std::string& profile : profiles) {
    for (const bool tun : {false, true}) {
      render::RuntimeSettings settings;
      settings.engine = store::EngineKind::SingBox;
      settings.mixed_port = 7897;
      settings.controller_port = 9090;
      settings.tun = tun;
      const auto text = render::apply_runtime_settings(profile, settings);
      ASSERT_TRUE(text) << text.error();
      const Verdict verdict = sing_box_check_text(*text);
      EXPECT_TRUE(verdict.accepted) << "refused by sing-box check:\n"
                                    << verdict.output << "\n"
                                    << *text;
    }
  }
}

// The render suite's expected mihomo configuration and the profile it is rendered from. The
// conversion's profiles are not among them: their GEOIP and GEOSITE rules would make mihomo
// fetch its geo databases.
TEST(RealEngineCheck, MihomoAcceptsEveryExpectedConfiguration) {
  KV_REAL_ENGINE(real_mihomo());
  const std::vector<fs::path> files = data_files("render", ".yaml");
  ASSERT_GE(files.size(), 2u);
  for (const fs::path& file : files) {
    TempDir home;
    const Verdict verdict =
        check_with(real_mihomo(), {"-t", "-d", home.path().string(), "-f", file.string()});
    EXPECT_TRUE(verdict.accepted) << file << " refused by mihomo -t:\n" << verdict.output;
  }
}

store::DnsSettings custom_dns(std::string proxy, std::string direct) {
  store::DnsSettings dns;
  dns.mode = store::DnsMode::Custom;
  dns.proxy_nameservers = {std::move(proxy)};
  dns.direct_nameservers = {std::move(direct)};
  return dns;
}

const char kEveryNode[] = R"(proxies:
  - {name: ss, type: ss, server: ss.example.test, port: 8388, cipher: aes-256-gcm, password: p, udp-over-tcp: true}
  - {name: ss-2022, type: ss, server: 192.0.2.1, port: 8389, cipher: 2022-blake3-aes-128-gcm, password: MTIzNDU2Nzg5MDEyMzQ1Ng==, udp: false}
  - {name: socks, type: socks5, server: socks.example.test, port: 1080, username: u, password: p}
  - {name: http, type: http, server: http.example.test, port: 443, tls: true, sni: front.example.test, skip-cert-verify: true}
  - {name: vmess, type: vmess, server: vmess.example.test, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0, cipher: auto, tls: true, network: ws, ws-opts: {path: /ray, headers: {Host: cdn.example.test}}}
  - {name: vless, type: vless, server: vless.example.test, port: 443, uuid: 6c2d1f8e-6f67-4b8e-9c3a-4d2b1e0f9a77, tls: true, servername: v.example.test, alpn: [h2], network: ws, ws-opts: {path: /v}}
  - {name: vless-tcp, type: vless, server: 2001:db8::1, port: 80, uuid: 6c2d1f8e-6f67-4b8e-9c3a-4d2b1e0f9a77}
  - {name: trojan, type: trojan, server: trojan.example.test, port: 443, password: pw, alpn: [h2, http/1.1], smux: {enabled: false}}
  - {name: tuic, type: tuic, server: tuic.example.test, port: 443, uuid: 0d6bfb86-0c9a-4c2f-8e35-1a3b5c7d9e01, password: pw, congestion-controller: bbr, udp-relay-mode: quic}
  - {name: hy2, type: hysteria2, server: hy2.example.test, port: 8443, password: pw, up: 30 Mbps, down: 1 Gbps}
proxy-groups:
  - {name: Proxy, type: select, proxies: [Auto, Slow, vmess, DIRECT], default-selected: vmess}
  - {name: Auto, type: url-test, proxies: [ss, hy2, tuic], tolerance: 50, interval: 3600}
  - {name: Slow, type: url-test, include-all-proxies: true, tolerance: 1, url: https://probe.example.test/generate_204}
rules:
  - DOMAIN,Exact.Example.test,Proxy
  - DOMAIN-SUFFIX,Example.ORG,Auto
  - DOMAIN-KEYWORD,Tracker,REJECT
  - IP-CIDR,10.0.0.0/8,DIRECT
  - IP-CIDR6,2001:db8::/32,REJECT
  - DST-PORT,22,socks
  - PROCESS-NAME,curl,DIRECT
  - GEOIP,CN,DIRECT
  - GEOSITE,geolocation-!cn,Proxy
  - GEOSITE,Category-Ads-All,REJECT
)";

struct ConvertedCase {
  const char* label;
  std::string profile;
  bool allow_lan = false;
  store::DnsSettings dns;
};

// `sing-box check` reads the remote rule sets' definitions but downloads none of them, so it
// does not show whether a download would be made as written; the run below does.
TEST(RealEngineCheck, SingBoxAcceptsConvertedProfiles) {
  KV_REAL_ENGINE(real_sing_box());
  store::set_message_language("en");
  const std::vector<ConvertedCase> cases = {
      {"every node type and group, MATCH to a group", std::string(kEveryNode) + "  - MATCH,Proxy\n",
       false, {}},
      {"closing reject: the first group downloads", std::string(kEveryNode) + "  - MATCH,REJECT\n",
       false, {}},
      {"closing DIRECT: direct downloads", std::string(kEveryNode) + "  - MATCH,DIRECT\n", false,
       {}},
      {"custom DNS by name, LAN open", std::string(kEveryNode) + "  - MATCH,Auto\n", true,
       custom_dns("https://dns.example.test:8443/dns-query", "tls://223.5.5.5")},
      {"custom DNS by address", std::string(kEveryNode) + "  - MATCH,Proxy\n", false,
       custom_dns("tls://1.1.1.1", "223.5.5.5:5353")},
      {"no proxies, no rules", "proxies: []\n", false, {}},
  };
  for (const ConvertedCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto converted = convert::convert_to_singbox(c.profile, 7897, c.allow_lan, c.dns);
    ASSERT_TRUE(converted) << convert::convert_error_message(converted.error());
    const Verdict verdict = sing_box_check_text(*converted);
    EXPECT_TRUE(verdict.accepted) << "refused by sing-box check:\n"
                                  << verdict.output << "\nconfiguration:\n"
                                  << *converted;
  }
}

// A GET of http://`host`/ with the mixed port as its HTTP proxy, as a browser sends it (the name
// is never resolved here); status 0 when no answer came.
platform::HttpResponse fetch_through(std::uint16_t mixed_port, const std::string& host) {
  platform::HttpRequest request;
  request.url = "http://" + host + "/";
  request.proxy = "http://127.0.0.1:" + std::to_string(mixed_port);
  request.plain_http_only = true;
  request.read_error_body = true;
  request.max_redirects = 0;
  request.total_timeout = 20s;
  auto reply = platform::http_send(request);
  return reply ? std::move(*reply) : platform::HttpResponse{};
}

// A converted profile run by the real sing-box: one HTTP node on loopback, DNS servers on
// loopback ports where nothing answers, and the geo rule sets served by a loopback server (a
// binary set compiled by sing-box itself, holding 203.0.113.0/24).
class RealSingBoxRun : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(real_sing_box());
    store::set_message_language("en");
    std::ofstream(dir_.path() / "geoip.json")
        << R"({"version":2,"rules":[{"ip_cidr":["203.0.113.0/24"]}]})";
    const Verdict compiled =
        check_with(real_sing_box(), {"rule-set", "compile", "-o",
                                     (dir_.path() / "geoip.srs").string(),
                                     (dir_.path() / "geoip.json").string()});
    ASSERT_TRUE(compiled.accepted) << compiled.output;
    rule_sets_.set_handler([set = read_file(dir_.path() / "geoip.srs")](const auto&) {
      return Response::text(200, set);
    });
    site_.set_handler([](const auto&) { return Response::text(200, "the loopback site"); });
  }

  void TearDown() override {
    if (engine_) engine_->kill();
  }

  // The profile with the HTTP nodes "node" and "other" on loopback, the groups "Proxy" and
  // "Other" holding one each, and these rules.
  std::string profile(const std::string& rules) const {
    return "proxies:\n  - {name: node, type: http, server: 127.0.0.1, port: " +
           std::to_string(node_.port()) +
           "}\n  - {name: other, type: http, server: 127.0.0.1, port: " +
           std::to_string(other_.port()) +
           "}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [node]}\n"
           "  - {name: Other, type: select, proxies: [other]}\nrules:\n" +
           rules;
  }

  // Converts and starts `source` in a directory of its own (sing-box keeps downloaded rule
  // sets in its cache file there); true once traffic passes through it. Both converted DNS servers
  // are the loopback DNS server on `dns_port`, or loopback ports where nothing listens. The
  // proxied part's server is reached through its detour, as converted; the loopback nodes carry
  // no UDP, so it is asked over TCP.
  bool start(const std::string& source, std::uint16_t dns_port = 0) {
    const fs::path run_dir = dir_.path() / ("run-" + std::to_string(++runs_));
    fs::create_directories(run_dir);
    mixed_port_ = free_port();
    const auto server = [&] {
      return "127.0.0.1:" + std::to_string(dns_port != 0 ? dns_port : free_port());
    };
    const auto converted =
        convert::convert_to_singbox(source, mixed_port_, false, custom_dns(server(), server()));
    if (!converted) {
      ADD_FAILURE() << convert::convert_error_message(converted.error());
      return false;
    }
    Json config = Json::parse(*converted);
    for (Json& rule_set : config["route"]["rule_set"]) {
      rule_set["url"] = rule_sets_.url("/" + rule_set["tag"].get<std::string>() + ".srs");
    }
    for (Json& dns_server : config["dns"]["servers"]) {
      if (dns_server.contains("detour")) dns_server["type"] = "tcp";
    }
    config_ = config.dump(2);
    std::ofstream(run_dir / "config.json") << config_;
    engine_.emplace(real_sing_box(),
                    std::vector<std::string>{"run", "-D", run_dir.string(), "-c",
                                             (run_dir / "config.json").string()},
                    run_dir);
    not_ready_ = engine_->serves(mixed_port_, 30s);
    return not_ready_.empty();
  }

  std::string report() const {
    return not_ready_ + "\nengine output:\n" + (engine_ ? engine_->output() : "") +
           "\nconfiguration:\n" + config_;
  }

  TempDir dir_;
  LoopbackProxy node_{"node"};
  LoopbackProxy other_{"other"};
  LoopbackServer rule_sets_;
  LoopbackServer site_;
  std::uint16_t mixed_port_ = 0;
  int runs_ = 0;
  std::string config_;
  std::string not_ready_;  // why the last start did not get ready
  std::optional<Engine> engine_;
};

// As mihomo matches a Clash IP rule without no-resolve: a name is matched by the address its DNS
// answer gives, for an IP range and for a geo set alike, looked up through the converted DNS (the
// proxied part's server through the final group's node); an address is matched as it is.
TEST_F(RealSingBoxRun, NamesMatchIpRulesByTheirAddress) {
  LoopbackDns dns(LoopbackDns::Answers{{"ranged.test", "9.9.1.1"}, {"geo.test", "203.0.113.5"}});
  ASSERT_TRUE(start(profile("  - IP-CIDR,127.0.0.0/8,DIRECT\n  - IP-CIDR,9.9.0.0/16,Other\n"
                            "  - GEOIP,CN,Other\n  - MATCH,Proxy\n"),
                    dns.port()))
      << report();

  EXPECT_EQ(fetch_through(mixed_port_, "ranged.test").body, "node other answered for 9.9.1.1")
      << report();
  EXPECT_EQ(fetch_through(mixed_port_, "geo.test").body, "node other answered for 203.0.113.5")
      << report();
  EXPECT_TRUE(dns.was_asked_for("ranged.test") && dns.was_asked_for("geo.test")) << report();
  EXPECT_TRUE(node_.was_asked_for("127.0.0.1")) << "the lookups went through the node" << report();

  const std::string site = "127.0.0.1:" + std::to_string(site_.port());
  const auto by_address = fetch_through(mixed_port_, site);
  EXPECT_EQ(by_address.body, "the loopback site") << report();
  const auto asked = node_.destinations();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), site), 0) << report();
}

// What the lookup costs, as sing-box makes it (it has no lookup that only matches, as mihomo's
// does): once a name was looked up for the IP rules, every later outbound is given its address,
// a node too, while later domain rules still match the name; and a name that no server resolves
// ends with the engine's error, where mihomo would go on to the later rules with the name.
TEST_F(RealSingBoxRun, WhatTheLookupCosts) {
  LoopbackDns dns(
      LoopbackDns::Answers{{"plain.test", "198.51.100.7"}, {"www.later.test", "198.51.100.8"}});
  ASSERT_TRUE(start(profile("  - IP-CIDR,9.9.0.0/16,Other\n  - DOMAIN-SUFFIX,later.test,Other\n"
                            "  - MATCH,Proxy\n"),
                    dns.port()))
      << report();

  EXPECT_EQ(fetch_through(mixed_port_, "plain.test").body, "node node answered for 198.51.100.7")
      << report();
  EXPECT_EQ(fetch_through(mixed_port_, "www.later.test").body,
            "node other answered for 198.51.100.8")
      << report();

  const auto began = std::chrono::steady_clock::now();
  const auto unresolved = fetch_through(mixed_port_, "unresolvable.test");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  EXPECT_NE(unresolved.status, 200) << unresolved.body << report();
  EXPECT_TRUE(dns.was_asked_for("unresolvable.test")) << report();
  EXPECT_FALSE(node_.was_asked_for("unresolvable.test") ||
               other_.was_asked_for("unresolvable.test"))
      << report();
  std::string reason;
  std::istringstream lines(engine_->output());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("unresolvable.test") != std::string::npos &&
        line.find("ERROR") != std::string::npos) {
      reason = line;
    }
  }
  EXPECT_FALSE(reason.empty()) << report();
  std::cout << "an unresolvable name: HTTP " << unresolved.status << " after " << took.count()
            << " ms; the engine: " << reason << "\n";
}

// mihomo matches a domain rule whatever the case of its value or of the name asked for.
TEST_F(RealSingBoxRun, DomainRulesWithCapitalsMatch) {
  ASSERT_TRUE(start(profile("  - DOMAIN,Exact.Example.TEST,Other\n"
                            "  - DOMAIN-SUFFIX,Capital.Test,Other\n"
                            "  - DOMAIN-KEYWORD,KeyWord,Other\n  - MATCH,Proxy\n")))
      << report();
  for (const std::string host :
       {"exact.example.test", "www.capital.test", "WWW.Capital.test", "a-keyword.test"}) {
    EXPECT_EQ(fetch_through(mixed_port_, host).body, "node other answered for " + host)
        << report();
  }
  EXPECT_EQ(fetch_through(mixed_port_, "elsewhere.test").body,
            "node node answered for elsewhere.test")
      << report();
}

// The geo rule sets are downloaded as written, through the detour group or straight, with
// nothing the engine calls deprecated.
TEST_F(RealSingBoxRun, RuleSetsDownloadWithoutDeprecatedOptions) {
  const std::string rule_set_server = "127.0.0.1:" + std::to_string(rule_sets_.port());
  struct Case {
    const char* closing;
    bool through_node;  // the detour is the final group, else "DIRECT"
  };
  for (const Case& c : {Case{"  - MATCH,Proxy\n", true}, Case{"  - MATCH,DIRECT\n", false}}) {
    SCOPED_TRACE(c.closing);
    const std::size_t downloads = rule_sets_.request_count();
    const auto asked_before = node_.destinations();
    ASSERT_TRUE(start(profile(std::string("  - GEOIP,CN,DIRECT\n") + c.closing))) << report();
    EXPECT_EQ(rule_sets_.request_count(), downloads + 1) << report();
    const auto asked = node_.destinations();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), rule_set_server) -
                  std::count(asked_before.begin(), asked_before.end(), rule_set_server),
              c.through_node ? 1 : 0)
        << report();
    EXPECT_EQ(engine_->output().find("deprecated"), std::string::npos) << report();
    engine_->kill();
    engine_.reset();
  }
}

}  // namespace
}  // namespace korvalen
