/*
 * Runs the client functions against a scripted server on a Unix socket in a temporary directory.
 * Each exchange is one connection: the client checks who owns the server, sends one JSON line,
 * reads one JSON line back and acknowledges it with a bare line feed. The server runs on its own
 * thread and records what it received; a test calls the client first and then reads the records,
 * which waits for that thread. Other tests cover a missing server, a socket closed to the user and
 * the default endpoint.
 */
#include "service_client/service_client.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/shell_test_support.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::TempDir;

UniqueFd listen_unix(const fs::path& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the field holds keeps the final zero byte of the cleared
  // structure. A longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the kernel queues connections, so a client may connect as soon as this function
  // returns, even before the server thread reaches accept.
  EXPECT_EQ(::listen(socket.get(), 8), 0);
  return socket;
}

// Reads until a line feed, the peer's end, or 60 s of silence; what was read, line feed included.
std::string read_line(int socket) {
  std::string line;
  for (;;) {
    pollfd waiting{socket, POLLIN, 0};
    // The 60 seconds start anew for each byte. Reading single bytes also leaves anything after the
    // line feed in the socket for the next call.
    if (::poll(&waiting, 1, 60'000) <= 0) return line;
    char byte = 0;
    if (::recv(socket, &byte, 1, 0) <= 0) return line;
    line.push_back(byte);
    if (byte == '\n') return line;
  }
}

// A stand-in for korvalen-service on a temporary socket: serves one connection with a scripted
// reply and records what the client sent.
class FakeService {
 public:
  enum class After { ReadAcknowledgement, HangUp };

  // `reply` is written as it is after the request line; none: nothing is written, and the
  // connection stays open until the client leaves.
  FakeService(const fs::path& path, std::optional<std::string> reply,
              After after = After::ReadAcknowledgement)
      : listener_(listen_unix(path)), thread_([this, reply = std::move(reply), after] {
          // Blocks until a client connects. A test in which no client ever connects would hang
          // when the thread is joined.
          const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
          if (!connection.valid()) return;
          request_ = read_line(connection.get());
          if (!reply) {
            // Returns when the client closes its end, so a client that gives up also releases this
            // thread.
            read_line(connection.get());
            return;
          }
          (void)::send(connection.get(), reply->data(), reply->size(), MSG_NOSIGNAL);
          // With HangUp the function ends here instead, and leaving it closes the connection right
          // after the reply.
          if (after == After::ReadAcknowledgement) acknowledgement_ = read_line(connection.get());
        }) {}
  ~FakeService() { finish(); }

  // May be called repeatedly: the accessors and the destructor all come through here, and only the
  // first call joins.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  // Joining first means that the thread has finished writing the string before it is read. Call
  // this only after the client's request, since the thread ends only once it has served a
  // connection.
  const std::string& request() {
    finish();
    return request_;
  }
  const std::string& acknowledgement() {
    finish();
    return acknowledgement_;
  }

 private:
  UniqueFd listener_;
  std::string request_;
  std::string acknowledgement_;
  // Declared last because members are initialised in this order: the thread starts at once and
  // uses the listener and both strings, which must exist by then.
  std::thread thread_;
};

class ServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { store::set_message_language("en"); }
  void TearDown() override { store::set_message_language(""); }

  // The fake server runs inside this process, so its owner is the current user and not root as in
  // production.
  ServiceEndpoint endpoint() const { return ServiceEndpoint{socket_, ::getuid(), 15s}; }

  TempDir dir_;
  fs::path socket_ = dir_.path() / "service.sock";
};

TEST_F(ServiceClientTest, StatusSendsItsLineReadsThePidAndAcknowledges) {
  FakeService service(socket_, R"({"ok":true,"pid":4242,"running":true})"
                               "\n");
  auto pid = query_service_core_pid(endpoint());
  ASSERT_TRUE(pid.has_value()) << pid.error();
  // The result has two layers: the outer one tells whether the exchange worked, the inner one
  // whether a core is running. An idle service is therefore a success without a pid.
  EXPECT_EQ(*pid, std::optional<std::uint32_t>(4242));
  EXPECT_EQ(service.request(), "{\"cmd\":\"status\"}\n");
  EXPECT_EQ(service.acknowledgement(), "\n");
}

TEST_F(ServiceClientTest, StatusWithoutACoreGivesNoPid) {
  FakeService service(socket_, R"({"ok":true,"pid":null,"running":false})"
                               "\n");
  auto pid = query_service_core_pid(endpoint());
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_FALSE(pid->has_value());
}

TEST_F(ServiceClientTest, StopSendsItsLine) {
  FakeService service(socket_, "{\"ok\":true}\n");
  auto stopped = request_service_stop(endpoint());
  EXPECT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(service.request(), "{\"cmd\":\"stop\"}\n");
}

TEST_F(ServiceClientTest, StartSendsThePathsAndReturnsThePid) {
  FakeService service(socket_, "{\"ok\":true,\"pid\":77}\n");
  auto pid = start_core_via_service("/opt/korvalen/mihomo", "/d/runtime/config.yaml",
                                    "/d/runtime/core-stdio.log", endpoint());
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(*pid, 77u);
  EXPECT_EQ(service.request(),
            "{\"binary\":\"/opt/korvalen/mihomo\",\"cmd\":\"start\",\"config\":\"/d/runtime/"
            "config.yaml\",\"log\":\"/d/runtime/core-stdio.log\"}\n");
}

TEST_F(ServiceClientTest, FailedRepliesGiveTheirErrorText) {
  struct Case {
    const char* reply;
    const char* error;
  };
  // A missing error text is replaced by a general one, while an empty text is passed on as it is.
  // A success without a usable pid is a failure too: -5 must not be converted to unsigned, where
  // it would become 4294967291.
  const Case cases[] = {
      {"{\"error\":\"mihomo is not installed\",\"ok\":false}\n", "mihomo is not installed"},
      {"{\"ok\":false}\n", "service error"},
      {"{\"error\":\"\",\"ok\":false}\n", ""},
      {"{\"ok\":true}\n", "service returned no pid"},
      {"{\"ok\":true,\"pid\":-5}\n", "service returned no pid"},
  };
  for (const Case& c : cases) {
    FakeService service(socket_, c.reply);
    auto pid = start_core_via_service("/m", "/c", "/l", endpoint());
    ASSERT_FALSE(pid.has_value()) << c.reply;
    EXPECT_EQ(pid.error(), c.error) << c.reply;
    service.finish();
    // Closing a Unix socket leaves its file behind, and bind fails on an existing path, so the
    // next pass needs it removed.
    fs::remove(socket_);
  }
}

TEST_F(ServiceClientTest, AReplyThatIsNotJsonNamesTheReaderError) {
  FakeService service(socket_, "not json\n");
  auto stopped = request_service_stop(endpoint());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().starts_with("service response: ")) << stopped.error();
}

// {"ok":true,"pad":"xxx…"} of exactly `size` bytes before the line feed.
std::string padded_reply(std::size_t size) {
  // The frame without padding is 20 bytes long, so a size of 4096 takes 4076 fill characters. The
  // size must be at least 20, or the unsigned subtraction below wraps around.
  const std::string frame = R"({"ok":true,"pad":""})";
  return R"({"ok":true,"pad":")" + std::string(size - frame.size(), 'x') + "\"}\n";
}

TEST_F(ServiceClientTest, AcceptsAReplyOfExactlyTheLimit) {
  // The limit does not include the line feed: 4097 bytes travel here and the reply is still
  // accepted.
  FakeService service(socket_, padded_reply(4096));
  EXPECT_TRUE(request_service_stop(endpoint()).has_value());
}

TEST_F(ServiceClientTest, RefusesAReplyOverTheLimit) {
  FakeService service(socket_, padded_reply(4097));
  auto stopped = request_service_stop(endpoint());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "service response too large");
}

TEST_F(ServiceClientTest, AServiceThatNeverAnswersTimesOut) {
  FakeService service(socket_, std::nullopt);
  ServiceEndpoint quick = endpoint();
  quick.reply_timeout = 200ms;
  auto pid = query_service_core_pid(quick);
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error(), "service response timeout");
}

TEST_F(ServiceClientTest, AServiceThatHangsUpBeforeTheLineFeedIsReported) {
  // The text stops in the middle of a word, yet the error is about the lost connection and not
  // about bad JSON: without a line feed the reply is not complete and is not parsed.
  FakeService service(socket_, "{\"ok\":tr", FakeService::After::HangUp);
  auto pid = query_service_core_pid(endpoint());
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error(), "service disconnected before completing response");
}

TEST_F(ServiceClientTest, NoServiceFailsAtOnceWithTheNotRunningText) {
  // There is no socket file at all here, while further down the file exists but connecting is
  // refused. Both must lead to the same advice.
  auto missing = query_service_core_pid(endpoint());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "korvalen-service is not running: start it with `systemctl start korvalen-service` "
            "(`systemctl status korvalen-service` tells why it stopped)");

  store::set_message_language("zh-CN");
  { const UniqueFd abandoned = listen_unix(socket_); }  // the socket file stays, nobody listens
  auto refused = request_service_stop(endpoint());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "korvalen-service 未运行：请用 `systemctl start korvalen-service` 启动它"
            "（`systemctl status korvalen-service` 可查看停止原因）");
}

// The installed socket is root:korvalen 0660: a user outside the group is stopped by the kernel
// before the service sees it, and is told how to join (a forked child that became "nobody").
TEST_F(ServiceClientTest, AUserOutsideTheGroupIsToldHowToJoinIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // The ids are copied out because getpwnam returns a pointer to storage that later lookups may
  // overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const UniqueFd listener = listen_unix(socket_);
  // Others need search permission on the directory; otherwise the connection would already fail
  // there and not at the socket's own mode, which is what is tested.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec |
                                   fs::perms::others_exec);
  ASSERT_EQ(::chown(socket_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(socket_.c_str(), 0660), 0);
  const std::string english =
      "TUN capture needs membership in the group korvalen, which nobody does not have in this "
      "session: as root, run `usermod --append --groups korvalen nobody`; it takes effect at the "
      "next login";
  const std::string chinese =
      "TUN 模式需要加入 korvalen 组，当前会话中的 nobody 不在该组：请以 root 身份运行 "
      "`usermod --append --groups korvalen nobody`，下次登录后生效";
  // The fast style forks without starting the test program again, so the child keeps the listening
  // socket and the prepared directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The change of user cannot be undone, so it happens in a child process. The order matters: once
  // setuid has given up root, the process may no longer change its groups, and root's
  // supplementary groups must go as well.
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
          // Exit code 2 means that the change of user failed, 1 below that a text differed. _Exit
          // skips the cleanup handlers inherited from the test process.
          std::_Exit(2);
        }
        const auto refused = query_service_core_pid(endpoint());
        store::set_message_language("zh-CN");
        const auto refused_zh = request_service_stop(endpoint());
        const bool both = !refused && refused.error() == english && !refused_zh &&
                          refused_zh.error() == chinese;
        if (!both) {
          std::fprintf(stderr, "%s | %s\n", refused ? "answered" : refused.error().c_str(),
                       refused_zh ? "answered" : refused_zh.error().c_str());
        }
        std::_Exit(both ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceClientTest, AServerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  FakeService service(socket_, "{\"ok\":true}\n");
  ServiceEndpoint expecting_other = endpoint();
  // Any uid other than the server's own will do. The empty request at the end shows that the
  // client compared the owner and closed the connection before it wrote a byte.
  expecting_other.server_uid = ::getuid() + 1;
  auto stopped = request_service_stop(expecting_other);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "service pipe is owned by an unexpected process");
  EXPECT_EQ(service.request(), "");
}

TEST_F(ServiceClientTest, ProductionEndpointIsTheRootServiceSocket) {
  const ServiceEndpoint production;
  EXPECT_EQ(production.socket_path, fs::path("/run/korvalen/service.sock"));
  EXPECT_EQ(production.server_uid, 0u);
  EXPECT_EQ(production.reply_timeout, 15s);
}

TEST(ServiceExecutablePath, IsBesideThisProgram) {
  auto path = service_executable_path();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, platform::current_executable_path().value().parent_path() / "korvalen-service");
}

}  // namespace
}  // namespace korvalen::desktop
