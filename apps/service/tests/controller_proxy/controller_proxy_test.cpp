// The controller proxy in front of a core that korvalen-service started (the test engine),
// reached on the controller address of the user's configuration.

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../desktop/tests/support/proc_lookup.h"
#include "flood_run.h"
#include "korvalen/service/service_protocol.h"
#include "service_harness.h"

namespace korvalen::service {
namespace {

using namespace testing;
using service::ServiceRequest;

const std::string kAuth = "Authorization: Bearer " + std::string(kUserSecret) + "\r\n";

[[maybe_unused]] const bool kStaged = korvalen::testing::stage_for_service(
    {"ProxiedCore"}, {KORVALEN_SERVICE_EXECUTABLE, KORVALEN_TEST_ENGINE, KORVALEN_SERVICE_FLOOD});

class ProxiedCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    KV_SERVICE_TRUSTS(service_program(), test_engine(), flood_tool());
    run_.emplace();
    ASSERT_TRUE(run_->started());
    const fs::path config = run_->user_dir() / "config.yaml";
    write_text(config, core_config(run_->controller, run_->mixed));
    const std::string line = *encode_service_request(ServiceRequest::start(
        test_engine().string(), config.string(), (run_->user_dir() / "core.log").string()));
    const std::string reply = exchange(run_->socket_path(), line);
    ASSERT_TRUE(reply.starts_with(R"({"ok":true,"pid":)")) << reply;
    core_pid_ = static_cast<std::uint32_t>(nlohmann::json::parse(reply)["pid"].get<int>());
    ASSERT_TRUE(wait_for([&] {
      return http("GET /version HTTP/1.1\r\n" + kAuth + "\r\n").starts_with("HTTP/1.1 200");
    }));
  }

  // One request on its own connection; everything the proxy sent before closing.
  std::string http(const std::string& bytes) {
    const UniqueFd socket = connect_tcp(run_->controller);
    if (!socket.valid()) return "connect failed";
    send_bytes(socket.get(), bytes);
    return read_until_closed(socket.get());
  }

  std::optional<ServiceRun> run_;
  std::uint32_t core_pid_ = 0;
};

std::string body_of(const std::string& answer) {
  return answer.substr(answer.find("\r\n\r\n") + 4);
}

TEST_F(ProxiedCore, RefusesWithoutCredentialsInThePlainForm) {
  EXPECT_EQ(http("GET /version HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 28\r\nConnection: close\r\n\r\nmissing Authorization header");
  EXPECT_EQ(http("PUT /configs?force=true HTTP/1.1\r\n" + kAuth + "\r\n"),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 20\r\nConnection: close\r\n\r\nendpoint not allowed");
}

// The core's own controller is a Unix socket below the root-only run-time directory: no TCP port
// of the core but its mixed port, so no local process can race it for a controller port.
TEST_F(ProxiedCore, TheCoresControllerIsAUnixSocketOnlyRootCanReach) {
  const fs::path runtime = run_->runtime_root() / "0";
  struct stat status {};
  ASSERT_EQ(::lstat((runtime / "controller.sock").c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  ASSERT_EQ(::lstat(run_->runtime_root().c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  const std::string runtime_config = read_text(runtime / "runtime.yaml");
  EXPECT_NE(runtime_config.find("external-controller: ''\n"), std::string::npos) << runtime_config;
  EXPECT_NE(
      runtime_config.find("\nexternal-controller-unix: " + (runtime / "controller.sock").string()),
      std::string::npos)
      << runtime_config;
  EXPECT_EQ(desktop::testing::listening_ports_of(static_cast<pid_t>(core_pid_)),
            std::set<std::uint16_t>{run_->mixed});
}

TEST_F(ProxiedCore, AnswersOversizedAndMalformedHeadsWith400AndCloses) {
  // Sent without its blank line: the proxy stops reading at its cap and closes.
  const std::string oversized = "GET /version HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a');
  EXPECT_EQ(body_of(http(oversized)), "request headers too large");
  EXPECT_TRUE(http(oversized).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(body_of(http("GET /version HTTP/1.1\r\n folded\r\n\r\n")), "invalid header line");
  EXPECT_EQ(body_of(http("GET /version\r\n\r\n")), "missing HTTP version");
}

TEST_F(ProxiedCore, ForwardsWithTheInternalSecretAndScrubsConfigs) {
  const std::string version = http("GET /version HTTP/1.1\r\n" + kAuth + "\r\n");
  EXPECT_NE(body_of(version).find("version"), std::string::npos) << version;

  const std::string configs = http("GET /configs HTTP/1.1\r\n" + kAuth + "\r\n");
  ASSERT_TRUE(configs.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"))
      << configs;
  const auto object = nlohmann::json::parse(body_of(configs));
  EXPECT_FALSE(object.contains("secret"));
  EXPECT_FALSE(object.contains("external-controller"));
  EXPECT_TRUE(object.contains("mixed-port"));

  const std::string patch = "{ \"mode\" : \"global\"}";
  const std::string patched = http("PATCH /configs HTTP/1.1\r\n" + kAuth + "Content-Length: " +
                                   std::to_string(patch.size()) + "\r\n\r\n" + patch);
  EXPECT_TRUE(patched.starts_with("HTTP/1.1 204")) << patched;
  const auto mode =
      nlohmann::json::parse(body_of(http("GET /configs HTTP/1.1\r\n" + kAuth + "\r\n")));
  EXPECT_EQ(mode.value("mode", ""), "global");
}

TEST_F(ProxiedCore, RelaysAWebSocketStreamFromTheCore) {
  const UniqueFd socket = connect_tcp(run_->controller);
  send_bytes(
      socket.get(),
      "GET /traffic?token=" + std::string(kUserSecret) +
          " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string received;
  ASSERT_TRUE(wait_for(
      [&] {
        char buffer[4096];
        pollfd readable{socket.get(), POLLIN, 0};
        if (::poll(&readable, 1, 50) > 0) {
          const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
          if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t head_end = received.find("\r\n\r\n");
        return head_end != std::string::npos && received.size() > head_end + 4;
      },
      5s))
      << received;
  EXPECT_TRUE(received.starts_with("HTTP/1.1 101")) << received;
  // The core's own answer to the client's key.
  EXPECT_NE(received.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  const std::string frames = received.substr(received.find("\r\n\r\n") + 4);
  EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x81u);  // a final text frame
  EXPECT_NE(frames.find("\"up\""), std::string::npos) << frames;
}

TEST_F(ProxiedCore, EndsUpgradedConnectionsWhenTheCoreStops) {
  const UniqueFd socket = connect_tcp(run_->controller);
  send_bytes(
      socket.get(),
      "GET /logs?token=" + std::string(kUserSecret) +
          " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_TRUE(read_line(socket.get(), 5s).starts_with("HTTP/1.1 101"));
  EXPECT_EQ(exchange(run_->socket_path(), *encode_service_request(ServiceRequest::stop())),
            R"({"ok":true})");
  const auto stopped = Clock::now();
  (void)read_until_closed(socket.get(), 5s);
  EXPECT_LT(Clock::now() - stopped, 1s);
}

// Any local user can reach the controller's port, but only the owner has the secret: another
// user that holds connections open and reopens each as it ends must not keep the owner out.
TEST_F(ProxiedCore, AnswersTheOwnerWhileAnotherUserHoldsAndReopensConnections) {
  const auto other = nobody_user();
  if (!other) GTEST_SKIP() << "needs the user nobody and setpriv";
  const std::string port = std::to_string(run_->controller);
  HeldLoad load(flood_tool(), {"hold-tcp", port, "160"}, *other);
  ASSERT_TRUE(load.holding());
  const nlohmann::json owner = run_flood_tool(flood_tool(), {"probe-tcp", port, kUserSecret, "40"});
  const nlohmann::json held = load.stop();
  EXPECT_EQ(owner.value("answers", -1), 40)
      << "owner: " << owner.dump() << "\nother user: " << held.dump();
}

// A connection that sends nothing is cut at its head's deadline: the owner's after the usual
// 5 s, another user's, which has nothing to ask without the secret, much sooner.
TEST_F(ProxiedCore, CutsAnotherUsersIdleConnectionSooner) {
  const auto other = nobody_user();
  if (!other) GTEST_SKIP() << "needs the user nobody and setpriv";
  const std::string port = std::to_string(run_->controller);
  struct IdleCase {
    const char* who;
    std::optional<LoadUser> user;
    int at_least_ms;
    int below_ms;
  };
  for (const IdleCase& idle :
       {IdleCase{"owner", std::nullopt, 4500, 6500}, IdleCase{"other user", other, 0, 2500}}) {
    const nlohmann::json cut = run_flood_tool(flood_tool(), {"idle-tcp", port}, idle.user);
    EXPECT_EQ(cut.value("status", ""), "HTTP/1.1 400 Bad Request") << idle.who << cut.dump();
    EXPECT_EQ(cut.value("message", ""), "header read failed") << idle.who << cut.dump();
    EXPECT_GE(cut.value("after_ms", -1), idle.at_least_ms) << idle.who << cut.dump();
    EXPECT_LT(cut.value("after_ms", 99999), idle.below_ms) << idle.who << cut.dump();
  }
}

// The body has what is left of the request's time: one that trickles in a byte a second is cut
// when that ends, long before the last of its 30 bytes.
TEST_F(ProxiedCore, CutsABodyThatDoesNotArriveInTime) {
  const nlohmann::json cut = run_flood_tool(
      flood_tool(), {"slow-body", std::to_string(run_->controller), kUserSecret, "1000", "30"});
  EXPECT_EQ(cut.value("status", ""), "HTTP/1.1 400 Bad Request") << cut.dump();
  EXPECT_EQ(cut.value("message", ""), "incomplete request body") << cut.dump();
  EXPECT_LT(cut.value("after_ms", 99999), 6500) << cut.dump();
}

TEST_F(ProxiedCore, StopsListeningWithTheCore) {
  EXPECT_EQ(exchange(run_->socket_path(), *encode_service_request(ServiceRequest::stop())),
            R"({"ok":true})");
  EXPECT_TRUE(wait_for([&] { return !connect_tcp(run_->controller).valid(); }, 2s));
}

}  // namespace
}  // namespace korvalen::service
