// The real mihomo at the pinned version as the core korvalen-service hosts, reached through the
// controller proxy with the requests the desktop sends: names holding "/" and "\" travel as one
// escaped segment, the delay test's URL as an escaped query value, and the geodata the desktop
// keeps (under its own spelling) is staged where the core reads it, so the core never fetches
// it itself. The nodes are loopback proxies; nothing leaves the machine.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../../libs/korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "korvalen/service/service_protocol.h"
#include "service_harness.h"

namespace korvalen::service {
namespace {

using namespace testing;
using platform::testing::LoopbackProxy;
using service::ServiceRequest;

const std::string kAuth = "Authorization: Bearer " + std::string(kUserSecret) + "\r\n";
[[maybe_unused]] const bool kStaged = korvalen::testing::stage_for_service(
    {"RealMihomoBehindTheProxy"}, {KORVALEN_SERVICE_EXECUTABLE, korvalen::testing::real_mihomo()});

// The real mihomo as the service is told to run it.
fs::path hosted_mihomo() {
  return korvalen::testing::staged_program(korvalen::testing::real_mihomo());
}

const std::string kEscapedTestUrl = "http%3A%2F%2Fwww.gstatic.com%2Fgenerate_204";

// A GeoSite.dat holding one list, "CN" with the domain cn.example: the smallest file mihomo
// takes as valid (it looks the list "CN" up to check it).
std::string tiny_geosite() {
  const std::string domain = std::string("\x08\x03\x12\x0a", 4) + "cn.example";
  const std::string site =
      std::string("\x0a\x02", 2) + "CN" + "\x12" + static_cast<char>(domain.size()) + domain;
  return std::string("\x0a", 1) + static_cast<char>(site.size()) + site;
}

class RealMihomoBehindTheProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REAL_ENGINE(korvalen::testing::real_mihomo());
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    KV_SERVICE_TRUSTS(service_program(), hosted_mihomo());
    run_.emplace(ServiceOptions{std::nullopt, "", hosted_mihomo()});
    ASSERT_TRUE(run_->started());
  }

  // The user's configuration beside the geodata the desktop prepares. The download addresses
  // are a dead loopback port: a core that went looking for a file fails its rules at once.
  fs::path write_profile() {
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    const fs::path config = run_->user_dir() / "runtime" / "config.yaml";
    write_text(config,
               "mixed-port: " + std::to_string(run_->mixed) + "\nexternal-controller: 127.0.0.1:" +
                   std::to_string(run_->controller) + "\nsecret: " + kUserSecret +
                   "\ngeox-url: {geosite: '" + dead + "/GeoSite.dat', mmdb: '" + dead +
                   "/geoip.metadb', geoip: '" + dead + "/GeoIP.dat', asn: '" + dead +
                   "/ASN.mmdb'}\n"
                   "proxies:\n"
                   "  - {name: \"HK/01\\\\b\", type: http, server: 127.0.0.1, port: " +
                   std::to_string(live_.port()) +
                   "}\n"
                   "  - {name: Dead, type: http, server: 127.0.0.1, port: " +
                   std::to_string(free_port()) +
                   "}\n"
                   "proxy-groups:\n"
                   "  - {name: \"G/1\\\\x\", type: select, proxies: [Dead, \"HK/01\\\\b\"]}\n"
                   "rules:\n"
                   "  - GEOSITE,cn,DIRECT\n"
                   "  - MATCH,G/1\\x\n");
    write_text(config.parent_path() / "geosite.dat", tiny_geosite());
    return config;
  }

  std::string http(const std::string& request_line, const std::string& body = "") {
    const UniqueFd socket = connect_tcp(run_->controller);
    if (!socket.valid()) return "connect failed";
    std::string bytes = request_line + " HTTP/1.1\r\n" + kAuth;
    if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    send_bytes(socket.get(), bytes + "\r\n" + body);
    return read_until_closed(socket.get(), 20s);
  }

  static nlohmann::json body_json(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return nullptr;
    return nlohmann::json::parse(answer.substr(end + 4), nullptr, false);
  }

  LoopbackProxy live_{"live"};
  std::optional<ServiceRun> run_;
};

TEST_F(RealMihomoBehindTheProxy, ServesEscapedNamesAndQueriesWithTheStagedGeodata) {
  const fs::path config = write_profile();
  const fs::path log = run_->user_dir() / "core.log";
  const std::string reply =
      exchange(run_->socket_path(), *encode_service_request(ServiceRequest::start(
                                        hosted_mihomo().string(), config.string(), log.string())));
  ASSERT_TRUE(reply.starts_with(R"({"ok":true,"pid":)")) << reply;
  // A core that had to fetch GeoSite.dat has failed its rules and ended.
  // mihomo reads the rules before it loads the proxies, and serves its controller from the
  // start: the group's answer is the sign that the configuration was taken.
  ASSERT_TRUE(
      wait_for([&] { return http("GET /proxies/G%2F1%5Cx").starts_with("HTTP/1.1 200"); }, 20s))
      << read_text(log);
  const fs::path runtime = run_->runtime_root() / "0";
  EXPECT_EQ(read_text(runtime / "GeoSite.dat"), tiny_geosite());
  EXPECT_EQ(read_text(log).find("Can't find GeoSite.dat"), std::string::npos) << read_text(log);

  const std::string selected = http("PUT /proxies/G%2F1%5Cx", R"({"name":"HK/01\\b"})");
  EXPECT_TRUE(selected.starts_with("HTTP/1.1 204")) << selected;
  EXPECT_EQ(body_json(http("GET /proxies/G%2F1%5Cx"))["now"], "HK/01\\b");

  // The URL escaped as the engine's dashboards send it, and as it stands: both reach the core.
  for (const std::string& url :
       {kEscapedTestUrl, std::string("http://www.gstatic.com/generate_204")}) {
    const std::string delay = http("GET /proxies/HK%2F01%5Cb/delay?url=" + url + "&timeout=5000");
    ASSERT_TRUE(delay.starts_with("HTTP/1.1 200")) << delay;
    EXPECT_GT(body_json(delay)["delay"].get<int>(), 0) << delay;
  }
  const std::string group =
      http("GET /group/G%2F1%5Cx/delay?url=" + kEscapedTestUrl + "&timeout=3000");
  ASSERT_TRUE(group.starts_with("HTTP/1.1 200")) << group;
  const nlohmann::json delays = body_json(group);
  EXPECT_TRUE(delays.contains("HK/01\\b")) << group;
  EXPECT_FALSE(delays.contains("Dead")) << group;
  EXPECT_TRUE(live_.was_asked_for("www.gstatic.com"));

  // A name that steps through the path is still refused before it reaches the core.
  EXPECT_TRUE(http("GET /proxies/a%2F..%2Fconfigs").starts_with("HTTP/1.1 403 Forbidden"));
  EXPECT_EQ(exchange(run_->socket_path(), *encode_service_request(ServiceRequest::stop())),
            R"({"ok":true})");
}

}  // namespace
}  // namespace korvalen::service
