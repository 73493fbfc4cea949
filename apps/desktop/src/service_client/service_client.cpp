#include "service_client/service_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/script_worker_path.h"
#include "korvalen/platform/desktop_user.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using service::ServiceReply;
using service::ServiceRequest;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(30);

std::string not_running() {
  return text::format({"korvalen-service is not running: {}", "korvalen-service 未运行：{}"},
                      {service_start_advice()});
}

// The socket is root:korvalen 0660, so the kernel refuses everyone else before the service
// sees them; the way in is the group, which a running session holds only after a new login.
std::string not_in_service_group() {
  const uid_t uid = ::getuid();
  const auto name = platform::user_name_of(uid);
  // A name the user database gives that is not plain text is not put into a command line.
  const bool usable = name && !name->empty() && text::is_valid_utf8(*name) &&
                      name->find_first_of(" \t\n'\"$`\\;&|<>()") == std::string::npos;
  const std::string user = usable ? *name : "$(id -nu " + std::to_string(uid) + ")";
  const std::string group(service::kServiceGroupName);
  return text::format(
      {"TUN capture needs membership in the group {}, which {} does not have in this session: "
       "as root, run `usermod --append --groups {} {}`; it takes effect at the next login",
       "TUN 模式需要加入 {} 组，当前会话中的 {} 不在该组：请以 root 身份运行 "
       "`usermod --append --groups {} {}`，下次登录后生效"},
      {group, user, group, user});
}

std::string connection_failed(int code) {
  return text::format_text("service connection failed ({})",
                           {std::to_string(static_cast<unsigned>(code))});
}

// One connection attempt: the connected socket, or the errno of the failure.
Result<UniqueFd, int> try_connect(const sockaddr_un& address) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return korvalen::unexpected(errno);
  int result = 0;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return korvalen::unexpected(errno);
  return socket;
}

// Connects to the service. A missing socket or one nobody listens on means the service is not
// running, which waiting will not change: that fails at once. Only a full listen queue (the
// service is busy with other clients) is retried, until 3 s have passed.
Result<UniqueFd, std::string> connect_to_service(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof address.sun_path) {
    return korvalen::unexpected(connection_failed(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());

  const auto deadline = Clock::now() + kConnectTimeout;
  for (;;) {
    auto connected = try_connect(address);
    if (connected) return std::move(*connected);
    const int code = connected.error();
    if (code == ENOENT || code == ECONNREFUSED) return korvalen::unexpected(not_running());
    if (code == EACCES && !platform::process_holds_group(std::string(service::kServiceGroupName))) {
      return korvalen::unexpected(not_in_service_group());
    }
    if (code != EAGAIN) return korvalen::unexpected(connection_failed(code));
    if (Clock::now() >= deadline) return korvalen::unexpected(not_running());
    std::this_thread::sleep_for(kConnectRetryPause);
  }
}

// The peer must run as the expected user (root in production): anyone can create a socket at a
// path that happens to be free, and the service is handed engine paths to run as root.
Result<void, std::string> check_server_peer(int socket, uid_t expected_uid) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    return korvalen::unexpected(std::string("cannot identify service"));
  }
  if (peer.uid != expected_uid) {
    return korvalen::unexpected(std::string("service pipe is owned by an unexpected process"));
  }
  return {};
}

Result<void, std::string> write_request(int socket, const std::string& line) {
  ssize_t written = 0;
  do {
    written = ::send(socket, line.data(), line.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0 || static_cast<std::size_t>(written) != line.size()) {
    return korvalen::unexpected(std::string("pipe write failed"));
  }
  return {};
}

// The reply line without its line feed. Bytes are read one at a time so that nothing after the
// line feed is consumed.
Result<std::string, std::string> read_reply_line(int socket, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return korvalen::unexpected(std::string("service response timeout"));
    pollfd waiting{socket, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      return korvalen::unexpected(std::string("service disconnected before completing response"));
    }
    if (ready <= 0) continue;

    char byte = 0;
    const ssize_t count = ::recv(socket, &byte, 1, 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (count <= 0) {
      return korvalen::unexpected(std::string("service disconnected before completing response"));
    }
    if (byte == '\n') return line;
    if (line.size() >= service::kServiceLineLimit) {
      return korvalen::unexpected(std::string("service response too large"));
    }
    line.push_back(byte);
  }
}

}  // namespace

std::string service_start_advice() {
  return text::pick(
      {"start it with `systemctl start korvalen-service` (`systemctl status korvalen-service` "
       "tells why it stopped)",
       "请用 `systemctl start korvalen-service` 启动它（`systemctl status korvalen-service` "
       "可查看停止原因）"});
}

Result<fs::path, std::string> service_executable_path() {
  auto own = platform::current_executable_path();
  if (!own) return korvalen::unexpected(own.error().to_string());
  const fs::path dir = own->parent_path();
  if (dir.empty()) return korvalen::unexpected(std::string("no install directory"));
  const std::string name = "korvalen-service" + std::string(platform::kExecutableSuffix);
  // Installed, the service lives in the private libexec folder with the other helpers; where
  // it is in neither place, the path beside the program is the one reported missing.
  const fs::path found = helper_program_beside(*own, name);
  return found.empty() ? dir / name : found;
}

Result<ServiceReply, std::string> send_service_request(const ServiceRequest& request,
                                                       const ServiceEndpoint& endpoint) {
  const UniqueFd socket = KV_TRY(connect_to_service(endpoint.socket_path));
  KV_TRY_VOID(check_server_peer(socket.get(), endpoint.server_uid));
  const std::string line = KV_TRY(service::encode_service_request(request));
  KV_TRY_VOID(write_request(socket.get(), line));
  const std::string reply = KV_TRY(read_reply_line(socket.get(), endpoint.reply_timeout));
  // The service waits for this before it disconnects; whether it arrives changes nothing here.
  const char acknowledgement = service::kServiceAcknowledgement;
  (void)::send(socket.get(), &acknowledgement, 1, MSG_NOSIGNAL);
  return service::decode_service_reply(reply);
}

Result<std::optional<std::uint32_t>, std::string> query_service_core_pid(
    const ServiceEndpoint& endpoint) {
  const ServiceReply reply = KV_TRY(send_service_request(ServiceRequest::status(), endpoint));
  const ServiceReply checked = KV_TRY(service::check_service_reply(reply));
  return checked.pid;
}

Result<void, std::string> request_service_stop(const ServiceEndpoint& endpoint) {
  const ServiceReply reply = KV_TRY(send_service_request(ServiceRequest::stop(), endpoint));
  KV_TRY_VOID(service::check_service_reply(reply));
  return {};
}

Result<std::uint32_t, std::string> start_core_via_service(const fs::path& binary,
                                                          const fs::path& config,
                                                          const fs::path& log,
                                                          const ServiceEndpoint& endpoint) {
  const ServiceRequest request =
      ServiceRequest::start(binary.native(), config.native(), log.native());
  const ServiceReply reply = KV_TRY(send_service_request(request, endpoint));
  const ServiceReply checked = KV_TRY(service::check_service_reply(reply));
  if (!checked.pid) return korvalen::unexpected(std::string("service returned no pid"));
  return *checked.pid;
}

}  // namespace korvalen::desktop
