// The steps of readiness against loopback parts: a controller that answers /version, a mixed port
// that accepts, and a profile's own inbound that listens only once a test opens it. What a step
// that has not passed yet waits for is named in both languages.

#include "engine/core_readiness.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "../../../../libs/korvalen-platform/tests/support/loopback_proxy.h"
#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "engine_test_support.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

using platform::testing::LoopbackProxy;
using platform::testing::LoopbackServer;
using platform::testing::Request;
using platform::testing::Response;
using testing::TempDir;
using Kind = render::ConfigListener::Kind;

// A TCP socket listening on 127.0.0.1:`port` while it lives.
class Listening {
 public:
  // A constructor cannot return an error, so a failed socket, bind or listen shows only in `ok()`,
  // and a test must assert that before relying on the port. SOCK_CLOEXEC keeps an engine process
  // started meanwhile from inheriting the socket and holding the port open.
  explicit Listening(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The checks run in order and stop at the first failure, so bind and listen are never called
    // on an invalid descriptor.
    ok_ = fd_.valid() &&
          ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_.get(), 4) == 0;
  }
  bool ok() const { return ok_; }

 private:
  platform::UniqueFd fd_;
  bool ok_ = false;
};

// The controller and the mixed port are up from construction, so the profile's inbound is the one
// step a test can hold back. No engine is installed or started here.
class CoreReadinessSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both targets answer 200 with a small JSON body, and other paths get 404.
    controller_.set_handler([](const Request& request) {
      if (request.target == "/version") return Response::text(200, R"({"version":"1"})");
      if (request.target == "/configs") return Response::text(200, R"({"mode":"rule"})");
      return Response::text(404, "");
    });
  }
  void TearDown() override { store::set_message_language(""); }

  // Puts the mixed port, which already accepts, ahead of the inbound under test, and repeats its
  // number in `mixed_port`.
  CoreListeners listeners(render::ConfigListener inbound) const {
    CoreListeners wanted;
    wanted.ports = {{Kind::MixedPort, "mixed", "mixed-in", "127.0.0.1", mixed_.port()},
                    std::move(inbound)};
    wanted.mixed_port = mixed_.port();
    return wanted;
  }

  TempDir dir_;
  // Built from `dir_`, which therefore has to stay declared above it.
  std::shared_ptr<EngineManager> manager_ = new_engine_manager(
      dir_.path() / "sing-box", dir_.path() / "runtime", testing::test_start_settings(dir_.path()));
  LoopbackServer controller_;
  LoopbackProxy mixed_{"mixed"};
};

TEST_F(CoreReadinessSteps, AProfilesInboundIsWaitedForAndNamedUntilItListens) {
  const std::uint16_t port = testing::fresh_port();
  CoreReadiness readiness(*manager_, controller_.port(), "secret",
                          listeners({Kind::Inbound, "socks", "socks-in", "127.0.0.1", port}));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  store::set_message_language("en");
  // Before the first attempt the controller is what is waited for, although it would answer.
  EXPECT_EQ(readiness.waiting_for(),
            "the controller 127.0.0.1:" + std::to_string(controller_.port()) + " did not answer");
  // One attempt passes the controller and the mixed port and stops at the inbound, so the wait now
  // names that. The text is put together on request: changing the language below rewords it
  // without another attempt.
  EXPECT_FALSE(readiness.try_once());
  EXPECT_EQ(readiness.waiting_for(),
            "the socks inbound \"socks-in\" at " + address + " was not listening");
  store::set_message_language("zh");
  EXPECT_EQ(readiness.waiting_for(), "socks 入站“socks-in”（" + address + "）未在监听");

  // Opened only now, so the same `readiness` object finishes from the step where it stopped.
  const Listening inbound(port);
  ASSERT_TRUE(inbound.ok());
  EXPECT_TRUE(readiness.try_once());
  EXPECT_FALSE(readiness.failure());
}

TEST_F(CoreReadinessSteps, AnUntaggedInboundIsNamedByItsTypeAndAddress) {
  const std::uint16_t port = testing::fresh_port();
  // The empty tag drops the quoted name, and in Chinese its quotation marks too. The IPv6 address
  // gains brackets, so that its colons stay apart from the port's.
  CoreReadiness readiness(*manager_, controller_.port(), "secret",
                          listeners({Kind::Inbound, "http", "", "::1", port}));
  EXPECT_FALSE(readiness.try_once());
  const std::string address = "[::1]:" + std::to_string(port);
  store::set_message_language("en");
  EXPECT_EQ(readiness.waiting_for(), "the http inbound at " + address + " was not listening");
  store::set_message_language("zh");
  EXPECT_EQ(readiness.waiting_for(), "http 入站（" + address + "）未在监听");
}

}  // namespace
}  // namespace korvalen::desktop
