#include "server/service_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "korvalen/platform/io_error.h"
#include "server/broker_thread.h"
#include "server/line_protocol.h"
#include "server/peer_check.h"
#include "service_text.h"

namespace korvalen::service {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 5s;
constexpr auto kAcknowledgementTimeout = 2s;
constexpr auto kRejectionLinger = 500ms;
constexpr auto kPollStep = 10ms;
constexpr auto kAcceptPoll = 20ms;

// One line from the client within `timeout`, read in small steps so that the stop flag is seen.
Result<std::string, std::string> read_line(int socket, std::size_t limit,
                                           std::chrono::milliseconds timeout,
                                           const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + timeout;
  LineAccumulator line(limit);
  char buffer[512];
  while (!stop.load() && Clock::now() < deadline) {
    pollfd readable{socket, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(kPollStep.count()));
    if (ready < 0 && errno != EINTR) return unexpected(os_error(errno));
    if (ready <= 0) continue;
    // Never read past the line: what follows it is not ours to consume.
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_PEEK);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return unexpected(os_error(errno));
    }
    if (got == 0) return unexpected(os_error(EPIPE));
    const std::size_t used = line.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    (void)::recv(socket, buffer, used, 0);
    if (line.state() == LineAccumulator::State::Complete) return line.line();
    if (line.state() == LineAccumulator::State::TooLarge) {
      return unexpected(std::string(kRequestTooLarge));
    }
  }
  return unexpected(std::string(kPipeTimeout));
}

bool send_line(int socket, const std::string& line) {
  const ssize_t sent = ::send(socket, line.data(), line.size(), MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(line.size());
}

// Gives a refused client a moment to read its refusal before the connection is cut; at most two
// connections linger at a time, so refused callers cannot keep many threads.
void linger_after_rejection(int socket, std::atomic<int>& lingering,
                            const std::atomic<bool>& stop) {
  if (lingering.fetch_add(1) < 2) {
    const auto deadline = Clock::now() + kRejectionLinger;
    while (!stop.load() && Clock::now() < deadline) {
      pollfd gone{socket, POLLRDHUP, 0};
      if (::poll(&gone, 1, static_cast<int>(kPollStep.count())) > 0) break;
    }
  }
  lingering.fetch_sub(1);
}

// How many connections each user holds, and all of them together.
class ConnectionCounts {
 public:
  // Takes a place for one more connection of `uid`; false when it may have none.
  bool take(uid_t uid) {
    const std::lock_guard lock(mutex_);
    std::size_t& held = per_user_[uid];
    if (held >= kConnectionsPerUser || total_ >= kMaxServiceConnections) {
      if (held == 0) per_user_.erase(uid);
      return false;
    }
    ++held;
    ++total_;
    return true;
  }

  void give_back(uid_t uid) {
    const std::lock_guard lock(mutex_);
    if (--per_user_[uid] == 0) per_user_.erase(uid);
    if (--total_ == 0) none_left_.notify_all();
  }

  void wait_until_none() {
    std::unique_lock lock(mutex_);
    none_left_.wait(lock, [&] { return total_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  std::map<uid_t, std::size_t> per_user_;  // guarded by mutex_
  std::size_t total_ = 0;                  // guarded by mutex_
};

// The user a connection comes from, as the kernel recorded it at connect; one that cannot be
// told shares a single count with every other such connection.
uid_t connecting_user(int client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return static_cast<uid_t>(-1);
  }
  return peer.uid;
}

class Server {
 public:
  Server(int listener, const ServerSettings& settings, SharedBroker& broker,
         const std::atomic<bool>& stop)
      : listener_(listener), settings_(settings), stop_(stop), broker_(broker) {}

  // The accepting thread: takes every connection as it arrives. Returns once the last
  // connection has ended after the stop.
  void run() {
    while (!stop_.load()) {
      pollfd waiting{listener_, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(kAcceptPoll.count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) accept_waiting();
    }
    counts_.wait_until_none();
  }

 private:
  void accept_waiting() {
    while (!stop_.load()) {
      UniqueFd client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.valid()) {
        admit(std::move(client));
        continue;
      }
      // Out of descriptors: the connections waiting stay queued until some have ended.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(kAcceptPoll);
      return;
    }
  }

  void admit(UniqueFd client) {
    const uid_t uid = connecting_user(client.get());
    if (!counts_.take(uid)) {
      // Said without waiting: the reply is far smaller than a socket's buffer.
      const std::string refusal = encode_error_reply(kTooManyConnections);
      (void)::send(client.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return;
    }
    const int fd = client.release();
    try {
      std::thread([this, uid, fd] {
        {
          const UniqueFd connection(fd);
          try {
            serve(connection.get());
          } catch (...) {
            // A connection that failed in an unexpected way is only closed.
          }
        }
        counts_.give_back(uid);
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      counts_.give_back(uid);
    }
  }

  void serve(int client) {
    auto caller = check_peer(client, settings_.expected_client, settings_.group);
    if (!caller) {
      if (send_line(client, encode_error_reply(caller.error()))) {
        linger_after_rejection(client, lingering_, stop_);
      }
      return;
    }
    auto line = read_line(client, kRequestLineLimit, kRequestTimeout, stop_);
    const std::string reply = line ? broker_.run(*caller, *line) : encode_error_reply(line.error());
    if (send_line(client, reply)) {
      (void)read_line(client, kAcknowledgementLimit, kAcknowledgementTimeout, stop_);
    }
  }

  const int listener_;
  const ServerSettings& settings_;
  const std::atomic<bool>& stop_;
  std::atomic<int> lingering_{0};
  // Declared before the counts: it ends after every connection has.
  BrokerThread broker_;
  ConnectionCounts counts_;
};

Result<void, std::string> check_socket_directory(const fs::path& directory) {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) {
    if (errno != ENOENT) return unexpected(os_error(errno));
    if (::mkdir(directory.c_str(), 0755) != 0) return unexpected(os_error(errno));
    if (::lstat(directory.c_str(), &status) != 0) return unexpected(os_error(errno));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & 022) != 0) {
    return unexpected("socket directory must be a root-owned directory: " + directory.string());
  }
  return {};
}

}  // namespace

Result<UniqueFd, std::string> open_service_socket(const ServerSettings& settings) {
  const fs::path& path = settings.socket_path;
  KV_TRY_VOID(check_socket_directory(path.parent_path()));
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    return unexpected("not a socket: " + path.string());
  }
  // The socket is made ready under a temporary name and renamed into place, so a client never
  // finds a socket that is not listening yet or does not have its permissions.
  const fs::path staging = path.string() + "." + std::to_string(::getpid()) + ".new";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (staging.native().size() >= sizeof address.sun_path) {
    return unexpected(os_error(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, staging.c_str(), staging.native().size());
  ::unlink(staging.c_str());

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return unexpected(os_error(errno));
  // Root-only from the moment it exists until the group is set.
  const mode_t previous = ::umask(0177);
  const int bound =
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  ::umask(previous);
  if (bound != 0) return unexpected(os_error(bind_error));
  const auto fail = [&](int code) {
    ::unlink(staging.c_str());
    return unexpected(os_error(code));
  };
  if (settings.group) {
    if (::chown(staging.c_str(), 0, *settings.group) != 0 || ::chmod(staging.c_str(), 0660) != 0) {
      return fail(errno);
    }
  } else if (::chmod(staging.c_str(), 0666) != 0) {
    return fail(errno);
  }
  if (::listen(listener.get(), 64) != 0) return fail(errno);
  // Replaces a stale socket of an earlier run in one step.
  if (::rename(staging.c_str(), path.c_str()) != 0) return fail(errno);
  return listener;
}

void serve_connections(int listener, const ServerSettings& settings, SharedBroker& broker,
                       const std::atomic<bool>& stop) {
  Server(listener, settings, broker, stop).run();
}

}  // namespace korvalen::service
