/*
 * Hands a later launch's command line to the instance already running, over a Unix stream socket,
 * and receives it at the other end. The client connects, sends one JSON message, half-closes and
 * waits for a single answer byte; the listener's thread reads to that half-close, decodes, answers
 * and then runs the callback. Both ends go through the same peer check, timeouts and size limit,
 * so a change to the exchange has to be made on both sides. An eventfd polled beside the socket
 * lets the destructor wake the thread and join it.
 */
#include "lifecycle/second_launch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/panic_log.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"

namespace korvalen::desktop {
namespace {

using platform::UniqueFd;

// A peer that connects and then stalls must not hold the listener (or a launch) for long.
constexpr int kPeerTimeoutSeconds = 5;
constexpr char kTaken = '1';

// The error number comes in as an argument so that a caller can save errno before cleanup calls
// overwrite it.
std::string system_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

Result<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The comparison is >= because the terminating NUL must fit too: with Linux's 108-byte sun_path
  // the longest path accepted is 107 bytes.
  if (text.size() >= sizeof address.sun_path) {
    return unexpected("socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// A failed credentials query counts as a different user, so both ends then drop the connection.
bool peer_is_same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

// The limit applies to each blocking call, not to the whole exchange. A receive that runs out of
// time returns -1, which read_message and the client's wait for the answer both treat as a
// failure.
void set_timeouts(int fd) {
  const timeval limit{kPeerTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Reads to the peer's half-close; none when it sends more than the limit, fails or stalls.
std::optional<std::string> read_message(int fd) {
  std::string message;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return message;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Checked before appending, so the message never grows past the limit; one of exactly the
    // limit still passes.
    if (message.size() + static_cast<std::size_t>(got) > kSecondLaunchMessageLimit) {
      return std::nullopt;
    }
    message.append(buffer, static_cast<std::size_t>(got));
  }
}

Result<UniqueFd, std::string> new_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return unexpected(system_error("socket", errno));
  return fd;
}

Result<void, std::string> check_private_directory(const std::filesystem::path& dir) {
  struct stat info {};
  // lstat looks at the path itself, so a symbolic link fails the directory test below even when it
  // points at a directory.
  if (::lstat(dir.c_str(), &info) != 0) return unexpected(system_error(dir.string(), errno));
  if (!S_ISDIR(info.st_mode)) return unexpected(dir.string() + ": expected a directory");
  if (info.st_uid != ::geteuid()) return unexpected(dir.string() + ": owned by another user");
  // Any permission bit for group or others refuses the directory: 0700 & 077 is 0, while 0750 &
  // 077 leaves 050.
  if ((info.st_mode & 077) != 0) return unexpected(dir.string() + ": open to other users");
  return {};
}

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
  nlohmann::ordered_json message = {{"args", launch.arguments}, {"cwd", launch.working_directory}};
  if (!launch.activation_token.empty()) message["activation_token"] = launch.activation_token;
  // Arguments and paths may hold bytes that are not UTF-8; the replace handler turns these into
  // U+FFFD where the default handler would throw. Such an argument does not arrive byte for byte.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<SecondLaunch, std::string> decode_second_launch(std::string_view message) {
  if (message.size() > kSecondLaunchMessageLimit) return unexpected(std::string("too large"));
  auto parsed = json::parse(message, {.max_depth = 2});
  if (!parsed) return unexpected(parsed.error().to_string());
  const json::Value& root = *parsed;
  const json::Value* token = root.is_object() ? root.find("activation_token") : nullptr;
  // The member count is what refuses unknown keys: args, cwd and one other key make three members,
  // but without a token only two are expected.
  if (!root.is_object() || root.members.size() != (token != nullptr ? 3U : 2U) ||
      (token != nullptr && !token->is_string())) {
    return unexpected(std::string("expected {\"args\", \"cwd\"}"));
  }
  const json::Value* args = root.find("args");
  const json::Value* cwd = root.find("cwd");
  if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) {
    return unexpected(std::string("expected {\"args\", \"cwd\"}"));
  }
  SecondLaunch launch;
  if (token != nullptr) launch.activation_token = token->string;
  for (const json::Value& argument : args->items) {
    if (!argument.is_string()) return unexpected(std::string("an argument is not a string"));
    launch.arguments.push_back(argument.string);
  }
  launch.working_directory = cwd->string;
  return launch;
}

std::string launch_activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as missing, so the next name is still tried.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

Result<std::filesystem::path, std::string> second_launch_directory(
    const std::optional<std::filesystem::path>& data_dir) {
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && std::filesystem::path(runtime).is_absolute()) {
    dir = std::filesystem::path(runtime) / "korvalen";
  } else if (data_dir) {
    // Created as the data directory always is (0700), before setup would.
    if (auto made = platform::ensure_dir(*data_dir); !made) {
      return unexpected(made.error().to_string());
    }
    dir = *data_dir / "run";
  } else {
    return unexpected(std::string("neither XDG_RUNTIME_DIR nor a data directory is available"));
  }
  // An existing entry is accepted here, whatever it is; the check after it decides whether it can
  // be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(system_error(dir.string(), errno));
  }
  KV_TRY_VOID(check_private_directory(dir));
  return dir;
}

Result<ForwardOutcome, std::string> forward_second_launch(const std::filesystem::path& socket_path,
                                                          const SecondLaunch& launch) {
  const sockaddr_un address = KV_TRY(socket_address(socket_path));
  UniqueFd fd = KV_TRY(new_socket());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that a file is there but nobody listens
    // on it. Other errors are reported, so that they don't pass for a first launch.
    if (errno == ENOENT || errno == ECONNREFUSED) return ForwardOutcome::NoListener;
    return unexpected(system_error("connect " + socket_path.string(), errno));
  }
  if (!peer_is_same_user(fd.get())) {
    return unexpected(socket_path.string() + ": the listener runs as another user");
  }
  set_timeouts(fd.get());
  std::size_t link = 0;
  // Starts at 1 to leave out the program path. The limits are tested only after connecting, so
  // TooLong also tells the caller that an instance is listening.
  for (std::size_t i = 1; i < launch.arguments.size(); ++i) link += launch.arguments[i].size();
  if (link > kSecondLaunchLinkLimit) return ForwardOutcome::TooLong;
  const std::string message = encode_second_launch(launch);
  if (message.size() > kSecondLaunchMessageLimit) return ForwardOutcome::TooLong;
  if (auto sent = platform::write_all(fd.get(), message); !sent) {
    return unexpected(sent.error().to_string());
  }
  ::shutdown(fd.get(), SHUT_WR);
  char answer = 0;
  ssize_t got;
  do {
    got = ::recv(fd.get(), &answer, 1, 0);
  } while (got < 0 && errno == EINTR);
  // A listener that refuses the launch closes without answering, which gives 0 here; a timeout
  // gives -1. Both end as an error.
  if (got != 1 || answer != kTaken) {
    return unexpected(std::string("the running instance did not take the launch"));
  }
  return ForwardOutcome::Forwarded;
}

Result<std::unique_ptr<SecondLaunchListener>, std::string> SecondLaunchListener::listen(
    const std::filesystem::path& socket_path, Callback on_launch) {
  const sockaddr_un address = KV_TRY(socket_address(socket_path));
  UniqueFd fd = KV_TRY(new_socket());
  // umask would not cover a socket on every file system; fchmod before bind keeps the window
  // in which the socket is more open than 0600 closed.
  (void)::fchmod(fd.get(), 0600);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(fd.get(), raw, sizeof address) != 0) {
    if (errno != EADDRINUSE) return unexpected(system_error("bind " + socket_path.string(), errno));
    // A socket file that nobody listens on is left from an instance that died.
    UniqueFd probe = KV_TRY(new_socket());
    // Only a refused connection proves the file stale. Success or any other error leaves the file
    // alone, since removing it could cut off a live instance.
    if (::connect(probe.get(), raw, sizeof address) == 0 || errno != ECONNREFUSED) {
      return unexpected(socket_path.string() + ": another instance listens there");
    }
    (void)::unlink(socket_path.c_str());
    // Another launch may have bound the path since the unlink; this bind then fails and the error
    // goes to the caller.
    if (::bind(fd.get(), raw, sizeof address) != 0) {
      return unexpected(system_error("bind " + socket_path.string(), errno));
    }
  }
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    // Saved first, because unlink may change errno.
    const int error = errno;
    (void)::unlink(socket_path.c_str());
    return unexpected(system_error("listen " + socket_path.string(), error));
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) {
    const int error = errno;
    (void)::unlink(socket_path.c_str());
    return unexpected(system_error("eventfd", error));
  }
  return std::unique_ptr<SecondLaunchListener>(
      new SecondLaunchListener(socket_path, std::move(fd), std::move(stop), std::move(on_launch)));
}

SecondLaunchListener::SecondLaunchListener(std::filesystem::path path, UniqueFd socket,
                                           UniqueFd stop, Callback on_launch)
    : path_(std::move(path)),
      socket_(std::move(socket)),
      stop_(std::move(stop)),
      on_launch_(std::move(on_launch)) {
  // Started in the body, once the members that run() uses are initialised.
  thread_ = spawn_thread("second-launch", [this] { run(); });
}

// The join waits for a connection being served, its callback included, so the listener must not be
// destroyed from within its own callback: the thread would be joining itself.
SecondLaunchListener::~SecondLaunchListener() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  (void)::unlink(path_.c_str());
}

void SecondLaunchListener::run() {
  while (true) {
    pollfd ready[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a stop request wins over connections still waiting.
    if (ready[1].revents != 0) return;
    UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Connections are served one at a time on this thread; a slow callback holds up the next
    // launch, whose client waits only kPeerTimeoutSeconds for its answer.
    if (connection.valid()) serve(connection.get());
  }
}

void SecondLaunchListener::serve(int connection) {
  if (!peer_is_same_user(connection)) return;
  set_timeouts(connection);
  const auto message = read_message(connection);
  if (!message) return;
  auto launch = decode_second_launch(*message);
  if (!launch) return;
  (void)::send(connection, &kTaken, 1, MSG_NOSIGNAL);
  // Runs after the answer byte, so the client doesn't wait for the callback's work, and runs even
  // when sending that byte failed.
  on_launch_(std::move(launch).value());
}

}  // namespace korvalen::desktop
