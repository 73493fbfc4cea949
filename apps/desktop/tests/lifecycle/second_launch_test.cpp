/*
 * Tests how a later start of the program is handed to the instance already running: the JSON
 * message, the Unix socket that carries it, and the directory that holds the socket. The message
 * tests need no socket. The channel tests share a fixture whose listener passes launches to a
 * locked Received collector, so a test waits for a number of launches instead of sleeping. A
 * client goes either through forward, which uses the real sending code, or through exchange, which
 * writes raw bytes and so can send malformed or oversized messages. The directory test replaces an
 * environment variable and puts it back at its end.
 */
#include "lifecycle/second_launch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "../support/shell_test_support.h"

namespace korvalen::desktop {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

TEST(SecondLaunchMessageTest, RoundTripsArgumentsAndWorkingDirectory) {
  // The non-ASCII argument and the empty last one must both survive the trip. No activation token
  // is given here, and the expected text then has no activation_token key at all, rather than an
  // empty one.
  const SecondLaunch launch{{"/usr/bin/korvalen-desktop", "korvalen://import?url=x", "日本", ""},
                            "/home/user"};
  const std::string message = encode_second_launch(launch);
  // The text is pinned byte for byte: another key order, or UTF-8 written as escapes, fails here
  // even if decoding still gives the same launch back.
  EXPECT_EQ(message, R"({"args":["/usr/bin/korvalen-desktop","korvalen://import?url=x","日本",""],)"
                     R"("cwd":"/home/user"})");
  const auto decoded = decode_second_launch(message);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, launch);
}

TEST(SecondLaunchMessageTest, CarriesTheLaunchersActivationToken) {
  const SecondLaunch launch{{"/usr/bin/korvalen-desktop"}, "/", "gnome-shell/Korvalen/2-17_TIME0"};
  const std::string message = encode_second_launch(launch);
  EXPECT_EQ(message, R"({"args":["/usr/bin/korvalen-desktop"],"cwd":"/",)"
                     R"("activation_token":"gnome-shell/Korvalen/2-17_TIME0"})");
  const auto decoded = decode_second_launch(message);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, launch);
}

// The entries cover missing, unknown and repeated keys, values of the wrong type, text after the
// object and a leading byte order mark. The repeated args key needs its own case because JSON
// parsers commonly keep one of the two without complaint.
TEST(SecondLaunchMessageTest, RefusesEverythingButTheExactForm) {
  for (const char* message :
       {"", "[]", R"({"args":[]})", R"({"cwd":"/"})", R"({"args":[],"cwd":"/","x":1})",
        R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})", R"({"args":[["a"]],"cwd":"/"})",
        R"({"args":[],"cwd":null})", R"({"args":[],"args":[],"cwd":"/"})",
        R"({"args":[],"cwd":"/"} x)", "\xEF\xBB\xBF{\"args\":[],\"cwd\":\"/\"}",
        R"({"args":[],"cwd":"/","activation_token":7})",
        R"({"args":[],"cwd":"/","activation_token":"t","x":1})",
        R"({"args":[],"activation_token":"t"})"}) {
    EXPECT_FALSE(decode_second_launch(message)) << message;
  }
  // The filler alone is as long as the limit, so the JSON around it takes the message over. Its
  // form is valid, which leaves the size as the reason for the refusal.
  const std::string huge =
      R"({"args":[")" + std::string(kSecondLaunchMessageLimit, 'a') + R"("],"cwd":"/"})";
  EXPECT_FALSE(decode_second_launch(huge));
}

// What the listener hands on, in order.
class Received {
 public:
  // Runs in the listener's callback while the test thread may be reading, hence the lock. The
  // notification makes wait_for check its count again.
  void add(SecondLaunch launch) {
    std::lock_guard lock(mutex_);
    launches_.push_back(std::move(launch));
    changed_.notify_all();
  }
  // Waits (against hangs only) until `count` launches arrived.
  std::vector<SecondLaunch> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // After a timeout the launches present so far are still returned, so the caller's comparison
    // fails and prints them instead of hanging the run.
    changed_.wait_for(lock, 60s, [&] { return launches_.size() >= count; });
    return launches_;
  }
  std::vector<SecondLaunch> now() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondLaunch> launches_;
};

// The outcome of a hand-over, none for an error.
std::optional<ForwardOutcome> forward(const std::filesystem::path& socket,
                                      const SecondLaunch& launch) {
  const auto outcome = forward_second_launch(socket, launch);
  // The error text is recorded here because the caller only compares outcomes; the empty optional
  // returned afterwards equals none of them.
  if (!outcome) ADD_FAILURE() << outcome.error();
  return outcome ? std::optional(*outcome) : std::nullopt;
}

// Sends raw bytes as a client and gives the listener's answer ("" when it closed silently).
std::string exchange(const std::filesystem::path& socket, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // This differs from the empty answer, so a test that expects silence cannot pass merely
    // because nobody was listening.
    return "<no connection>";
  }
  std::size_t sent = 0;
  // One send may take only part of the bytes, so the loop goes on from what was sent. MSG_NOSIGNAL
  // turns a closed peer into an error return; without it SIGPIPE would end the test process.
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener gave up on an oversized message
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Only the writing side was shut down above: the listener sees the end of the message, and the
  // answer can still be read here. A close (0) and a failed read (-1) both become the empty
  // string.
  char answer[8];
  const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
  ::close(fd);
  return got > 0 ? std::string(answer, static_cast<std::size_t>(got)) : "";
}

class SecondLaunchChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<SecondLaunchListener> listen() {
    // The callback captures the fixture, so a listener must not outlive it. The tests keep theirs
    // in a local variable, which is destroyed before received_ and dir_.
    auto listening = SecondLaunchListener::listen(
        socket_path(), [this](SecondLaunch launch) { received_.add(std::move(launch)); });
    // A refusal is reported with its text and gives null, so callers assert the pointer before
    // they go on.
    if (!listening) ADD_FAILURE() << listening.error();
    return listening ? std::move(listening).value() : nullptr;
  }
  std::filesystem::path socket_path() const { return dir_.path() / "instance.sock"; }

  std::string send_raw(const std::string& bytes) const { return exchange(socket_path(), bytes); }

  TempDir dir_;
  Received received_;
};

TEST_F(SecondLaunchChannelTest, WithoutAListenerTheLaunchIsTheFirst) {
  const SecondLaunch launch{{"korvalen-desktop"}, "/"};
  // A socket file that does not exist is an ordinary outcome, not an error; forward would record
  // an error as a failure.
  EXPECT_EQ(forward(socket_path(), launch), ForwardOutcome::NoListener);
}

TEST_F(SecondLaunchChannelTest, ALaterLaunchReachesTheListenerInOrder) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  struct stat info {};
  // lstat does not follow links, so the type and mode checked below belong to the path itself.
  ASSERT_EQ(::lstat(socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const SecondLaunch first{{"korvalen-desktop", "korvalen://import?url=https://a.example"}, "/tmp"};
  const SecondLaunch second{{"korvalen-desktop"}, "/"};
  EXPECT_EQ(forward(socket_path(), first), ForwardOutcome::Forwarded);
  EXPECT_EQ(forward(socket_path(), second), ForwardOutcome::Forwarded);
  EXPECT_EQ(received_.wait_for(2), (std::vector<SecondLaunch>{first, second}));

  // Destroying the listener also removes its socket file, so a normal exit leaves no stale one
  // behind.
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(SecondLaunchChannelTest, OversizedOrMalformedMessagesAreDroppedUnanswered) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  const std::string fitting = encode_second_launch({{"a"}, "/"});
  const std::string oversized =
      R"({"args":[")" + std::string(kSecondLaunchMessageLimit, 'a') + R"("],"cwd":"/"})";
  EXPECT_EQ(send_raw(oversized), "");
  EXPECT_EQ(send_raw("{\"args\":[1],\"cwd\":\"/\"}"), "");
  // A message that was taken is answered with "1", which is how a client tells delivery from a
  // silent drop.
  EXPECT_EQ(send_raw(fitting), "1");
  // The listener serves one connection at a time: once the good one is in, the bad ones were
  // handled and dropped.
  EXPECT_EQ(received_.wait_for(1), (std::vector<SecondLaunch>{{{"a"}, "/"}}));
}

// The launch is not cut or sent in part: the caller learns that it does not fit, while a launch
// without its arguments still reaches the listener.
TEST_F(SecondLaunchChannelTest, ALaunchOverTheLimitIsToldApartAndNotSent) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  const SecondLaunch long_launch{
      {"korvalen-desktop", "korvalen://import?url=" + std::string(kSecondLaunchMessageLimit, 'a')},
      "/"};
  EXPECT_EQ(forward(socket_path(), long_launch), ForwardOutcome::TooLong);
  EXPECT_EQ(forward(socket_path(), {{"korvalen-desktop"}, "/"}), ForwardOutcome::Forwarded);
  EXPECT_EQ(received_.wait_for(1), (std::vector<SecondLaunch>{{{"korvalen-desktop"}, "/"}}));
}

// The limit counts the link alone: a long program path and working directory take none of it.
TEST_F(SecondLaunchChannelTest, TheLimitCountsTheLinkAlone) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  const std::string program = "/" + std::string(4000, 'p') + "/korvalen-desktop";
  const std::string directory = "/" + std::string(4000, 'd');
  const std::string prefix = "korvalen://import?url=";
  // The prefix has 22 characters, so the filler is the limit less 22 and the link is exactly as
  // long as allowed. One more letter below makes it too long.
  const std::string fitting = prefix + std::string(kSecondLaunchLinkLimit - prefix.size(), 'a');
  const SecondLaunch at_limit{{program, fitting}, directory, "token"};
  EXPECT_EQ(forward(socket_path(), at_limit), ForwardOutcome::Forwarded);
  EXPECT_EQ(received_.wait_for(1), (std::vector<SecondLaunch>{at_limit}));
  EXPECT_EQ(forward(socket_path(), {{program, fitting + "a"}, directory}),
            ForwardOutcome::TooLong);
  // The arguments after the program count together: with the link at its limit, a further
  // one-letter argument is already too much.
  EXPECT_EQ(forward(socket_path(), {{program, fitting, "x"}, directory}),
            ForwardOutcome::TooLong);
}

TEST_F(SecondLaunchChannelTest, AStaleSocketFileIsReplacedButALiveListenerIsNot) {
  {
    // Closing a bound Unix socket does not remove its file, and a plain bind to that path would
    // then fail as already in use. The listener therefore has to tell such a leftover from a
    // socket that is being served.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  auto listener = listen();
  ASSERT_TRUE(listener);
  auto second = SecondLaunchListener::listen(socket_path(), [](SecondLaunch) {});
  EXPECT_FALSE(second);
  // The refused second attempt must also leave the first listener's socket file in place, or this
  // launch would not arrive.
  EXPECT_EQ(forward(socket_path(), {{"x"}, "/"}), ForwardOutcome::Forwarded);
}

TEST_F(SecondLaunchChannelTest, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Opens the directory to other users, so that the refusal comes from the listener and not from
  // the file system.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // The other user's process is forked before the listener's thread exists and waits for it.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // A fork copies only the calling thread, so a lock held by another thread at that moment would
  // stay locked in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    // The group is changed first because a process that has given up root may no longer change it.
    // Exit code 2 means the switch failed, 3 that no go-ahead came, 1 that there was an answer or
    // no connection, and 0 that the connection ended unanswered.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    char ready;
    // The child has closed its own copy of the write end, so if the parent ends early this read
    // returns 0 instead of blocking for good.
    if (::read(go[0], &ready, 1) != 1) ::_exit(3);
    const std::string answer = exchange(socket_path(), encode_second_launch({{"intruder"}, "/"}));
    ::_exit(answer.empty() ? 0 : 1);
  }
  ::close(go[0]);
  auto listener = listen();
  ASSERT_TRUE(listener);
  ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);  // let the other user reach the socket
  ASSERT_EQ(::write(go[1], "1", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The refused client must not have stopped the listener: the owner is still served, and the
  // owner's launch is the only one received.
  EXPECT_EQ(forward(socket_path(), {{"owner"}, "/"}), ForwardOutcome::Forwarded);
  EXPECT_EQ(received_.wait_for(1), (std::vector<SecondLaunch>{{{"owner"}, "/"}}));
}

TEST(SecondLaunchDirectoryTest, IsPrivateToTheUser) {
  TempDir runtime;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the later setenv may invalidate the text getenv pointed to; after that, saved
  // only tells whether the variable was set.
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

  const auto dir = second_launch_directory(std::nullopt);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, runtime.path() / "korvalen");
  struct stat info {};
  ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // An existing directory that others may enter is refused, not quietly tightened back to 0700.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  EXPECT_FALSE(second_launch_directory(std::nullopt));
  std::filesystem::remove(*dir);
  // The name now is a symbolic link to an existing directory, which is refused too. A check that
  // followed links would judge the target instead of the entry.
  std::filesystem::create_directory_symlink(runtime.path(), *dir);
  EXPECT_FALSE(second_launch_directory(std::nullopt));

  // Without a runtime directory the socket goes to the data directory.
  ::unsetenv("XDG_RUNTIME_DIR");
  // Neither data nor run exists yet, so both are created, and the parent data must come out as
  // 0700 as well.
  const auto fallback = second_launch_directory(runtime.path() / "data");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, runtime.path() / "data" / "run");
  ASSERT_EQ(::lstat((runtime.path() / "data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // With neither a runtime nor a data directory there is no place for the socket, and the call
  // fails instead of choosing one.
  EXPECT_FALSE(second_launch_directory(std::nullopt));

  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
}

}  // namespace
}  // namespace korvalen::desktop
