/*
 * Runs the loopback proxy from listening socket to relay. start() binds the port and hands the
 * listener to an accept thread, which takes a place for each client and gives it a detached
 * thread. That thread reads and judges one request, then answers with an error, forwards it or
 * relays an upgrade. The shared ProxyContext is filled before the first thread starts; afterwards
 * only its atomics change here. Each connection thread holds its own reference, so the context
 * outlives the ControllerProxy while connections are still ending.
 */
#include "controller_proxy/controller_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "controller_proxy/proxy_thread.h"
#include "controller_proxy/upstream_relay.h"
#include "korvalen/platform/io_error.h"
#include "korvalen/platform/tcp_peer.h"
#include "korvalen/platform/unique_fd.h"
#include "service_text.h"

namespace korvalen::service {
namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr auto kClientTimeout = std::chrono::milliseconds(5000);
// Bounds how long the accept thread takes to notice the stop flag when no client arrives, and so
// how long the destructor waits for an idle proxy.
constexpr auto kAcceptPoll = std::chrono::milliseconds(20);

// Gives a place among the live connections back once, however the connection thread ends.
void give_back_slot(ProxyContext& context, bool owners) {
  // Taken back in the reverse order of take_slot, so the count of other users' connections never
  // exceeds the live count.
  if (!owners) context.other_users_connections.fetch_sub(1);
  context.live_connections.fetch_sub(1);
}

// A place among the live connections for a client of the owner or of another user; false when
// there is none. The limit tests use the values the increments return, so two accepts at once
// cannot both take the last place.
bool take_slot(ProxyContext& context, bool owners) {
  // With 127 live the increment returns 127 and the last place is taken; with 128 it returns 128
  // and is undone. The counter can therefore stand above the limit for a moment.
  if (context.live_connections.fetch_add(1) >= kMaxControllerConnections) {
    context.live_connections.fetch_sub(1);
    return false;
  }
  // The owner's clients skip this counter. For another user with 16 places already held, both
  // increments are undone, even if live places remain.
  if (!owners && context.other_users_connections.fetch_add(1) >= kOtherUsersConnections) {
    give_back_slot(context, false);
    return false;
  }
  return true;
}

// Adopts a place that take_slot has already counted; constructing one counts nothing. Copying is
// deleted because a second destructor would give the same place back twice.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ProxyContext> context, bool owners)
      : context_(std::move(context)), owners_(owners) {}
  ~ConnectionSlot() { give_back_slot(*context_, owners_); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<ProxyContext> context_;
  bool owners_;
};

// A connection thread: its work, and the slot it holds.
struct ConnectionStart {
  std::shared_ptr<ProxyContext> context;
  int fd;
  bool owners;  // the client is the core's owner's
};

// Takes ownership of the ConnectionStart. The slot outlives the call below, which closes the
// socket, so a place becomes free only after its descriptor is gone. An exception must stop here,
// since one leaving a thread's function ends the whole process.
void* run_connection(void* argument) {
  const std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
  ::pthread_setname_np(::pthread_self(), "kv-ctrl-conn");
  const ConnectionSlot slot(start->context, start->owners);
  try {
    proxy_controller_connection(start->context, start->fd,
                                start->owners ? kOwnerRequestTime : kOtherUserRequestTime);
  } catch (...) {
    // A connection that failed in an unexpected way is only closed; the proxy serves on.
  }
  return nullptr;
}

// Starts the detached thread of one connection.
bool start_connection_thread(const std::shared_ptr<ProxyContext>& context, int fd, bool owners) {
  auto start = std::make_unique<ConnectionStart>(ConnectionStart{context, fd, owners});
  // Ownership passes only if the thread started; on failure the unique_ptr still frees the
  // argument. After success the new thread may already have deleted it, so it must not be read
  // here again.
  if (!start_proxy_thread(run_connection, start.get(), /*detached=*/true)) return false;
  (void)start.release();
  return true;
}

// Whether the client belongs to the core's owner. One the kernel cannot name any more (it has
// closed already) is taken for another user's.
bool from_owner(int client, uid_t owner) {
  const auto uid = platform::tcp_peer_uid(client);
  return uid && *uid == owner;
}

// Accepts one waiting connection; false when none is waiting or accepting failed.
bool accept_one(const std::shared_ptr<ProxyContext>& context, int listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  UniqueFd client(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  // The listener does not block, so an empty queue also ends up here and finishes the accept
  // loop's inner round.
  if (!client.valid()) return false;
  const bool owners = from_owner(client.get(), context->owner);
  if (!take_slot(*context, owners)) {
    write_plain_error(client.get(),
                      {503, "Service Unavailable", "too many active controller connections"});
    // A refused client still counts as accepted, so the caller goes on to the next one waiting.
    return true;
  }
  if (start_connection_thread(context, client.get(), owners)) {
    (void)client.release();
  } else {
    // No connection thread exists to own the place, so it is returned here, while `client` closes
    // the socket on leaving.
    give_back_slot(*context, owners);
  }
  return true;
}

void accept_controller_connections(const std::shared_ptr<ProxyContext>& context,
                                   UniqueFd listener) {
  ::pthread_setname_np(::pthread_self(), "kv-ctrl-proxy");
  while (!context->stop.load()) {
    pollfd waiting{listener.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(kAcceptPoll.count()));
    if (ready < 0 && errno != EINTR) return;
    // Every connection waiting is taken before the next wait.
    if (ready > 0) {
      while (!context->stop.load() && accept_one(context, listener.get())) {
      }
    }
  }
}

bool is_loopback_controller(const ControllerAddress& address) {
  return is_loopback_address(address);
}

}  // namespace

// Binding and listening happen on the calling thread, so a port already in use comes back as an
// error instead of failing later in the background.
Result<std::unique_ptr<ControllerProxy>, std::string> ControllerProxy::start(
    const ControllerAddress& listen, std::string user_secret, const std::filesystem::path& upstream,
    std::string internal_secret, uid_t owner) {
  if (!is_loopback_controller(listen)) {
    return unexpected(std::string("controller proxy only permits loopback addresses"));
  }
  SocketAddress upstream_address = KV_TRY(unix_socket_address(upstream));
  const SocketAddress address = to_socket_address(listen);
  UniqueFd listener(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Lets a restarted proxy bind its port again while old connections still linger in TIME_WAIT.
  const int reuse = 1;
  if (listener.valid()) {
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  }
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
          0 ||
      ::listen(listener.get(), 256) != 0) {
    return unexpected("controller port " + address.text + " unavailable: " + os_error(errno));
  }
  // The accept loop drains the queue until accept finds nothing. On a blocking listener that last
  // call would hang, and the destructor's join with it.
  if (::fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0) {
    return unexpected("configure controller proxy listener: " + os_error(errno));
  }
  auto context = std::make_shared<ProxyContext>();
  context->upstream = std::move(upstream_address);
  context->user_secret = std::move(user_secret);
  context->internal_secret = std::move(internal_secret);
  context->owner = owner;
  try {
    // The thread gets its own copy of the context pointer, which leaves the original free to be
    // moved into the proxy. The listener moves in too and closes when the accept loop returns, so
    // the port is released before the destructor finishes.
    std::thread accept_thread(accept_controller_connections, context, std::move(listener));
    return std::unique_ptr<ControllerProxy>(
        new ControllerProxy(std::move(context), std::move(accept_thread)));
  } catch (const std::system_error& error) {
    return unexpected("spawn controller proxy thread: " + os_error(error.code().value()));
  }
}

ControllerProxy::~ControllerProxy() {
  context_->stop.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
}

Result<RequestHead, PlainError> read_request_head(int socket) {
  return read_request_head(socket, Clock::now() + kOwnerRequestTime);
}

// The blank line is looked for before the size limit is tested, so a head that ends exactly at the
// limit still passes.
Result<RequestHead, PlainError> read_request_head(int socket, Clock::time_point deadline) {
  std::string buffer;
  buffer.reserve(1024);
  char chunk[2048];
  for (;;) {
    if (buffer.size() >= 4) {
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        // For "GET / HTTP/1.1\r\n\r\nab" the head is "GET / HTTP/1.1" and the leftover "ab", the
        // first bytes of a body.
        return RequestHead{buffer.substr(0, end), buffer.substr(end + 4)};
      }
    }
    if (buffer.size() >= kRequestHeadLimit) {
      return unexpected(bad_request("request headers too large"));
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return unexpected(bad_request("header read timed out"));
    // Recomputed before each read, so slow single bytes cannot extend the deadline. Rounding up
    // keeps a remainder below one millisecond from becoming 0, which as a socket timeout means
    // waiting without end.
    set_receive_timeout(socket, std::chrono::ceil<std::chrono::milliseconds>(left));
    // Never reads past the limit: with 16000 of 16384 bytes held, at most 384 are asked for.
    const std::size_t want = std::min(sizeof chunk, kRequestHeadLimit - buffer.size());
    auto got = receive_some(socket, chunk, want);
    if (got && *got == 0) return unexpected(bad_request("unexpected EOF in headers"));
    if (!got) {
      return unexpected(bad_request(got.error() == ECONNRESET || got.error() == EPIPE
                                        ? "unexpected EOF in headers"
                                        : "header read failed"));
    }
    buffer.append(chunk, *got);
  }
}

ProxyVerdict check_proxy_request(int socket, std::string_view user_secret,
                                 std::chrono::milliseconds request_time) {
  // One deadline serves head and body: if the head took 3 s of 5 s, the body has 2 s left.
  const auto deadline = Clock::now() + request_time;
  auto head = read_request_head(socket, deadline);
  if (!head) return head.error();
  HeadVerdict verdict = examine_request_head(head->head, user_secret);
  if (auto* error = std::get_if<PlainError>(&verdict)) return *error;
  if (auto* upgrade = std::get_if<UpgradeRequest>(&verdict)) return *upgrade;
  PendingForward& pending = std::get<PendingForward>(verdict);
  if (pending.rule == BodyRule::None) return pending.request;

  std::string body = std::move(head->leftover);
  // The head's last read may have brought body bytes along. With a declared length of 10, a
  // leftover of 12 is refused, while one of 4 leaves 6 to read.
  if (body.size() > pending.content_length) {
    return bad_request("unexpected pipelined request data");
  }
  char chunk[2048];
  // The body has what is left of the request's time, not a time-out per byte: a client that
  // sends a byte now and then must not hold its place for ever.
  while (body.size() < pending.content_length) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return bad_request("incomplete request body");
    set_receive_timeout(socket, std::chrono::ceil<std::chrono::milliseconds>(left));
    const std::size_t want =
        std::min<std::size_t>(sizeof chunk, pending.content_length - body.size());
    auto got = receive_some(socket, chunk, want);
    if (!got || *got == 0) return bad_request("incomplete request body");
    body.append(chunk, *got);
  }
  // Runs only once the body has its full declared length; the request then carries the rebuilt
  // bytes, not those received.
  auto rebuilt = rebuild_body(pending.rule, body);
  if (!rebuilt) return rebuilt.error();
  pending.request.body = std::move(*rebuilt);
  return pending.request;
}

void proxy_controller_connection(const std::shared_ptr<ProxyContext>& context, int client_fd,
                                 std::chrono::milliseconds request_time) {
  // Owns the descriptor from the first statement, so every return, and an exception too, closes
  // it.
  const UniqueFd client(client_fd);
  set_no_delay(client.get());
  set_timeouts(client.get(), kClientTimeout, kClientTimeout);
  const ProxyVerdict verdict =
      check_proxy_request(client.get(), context->user_secret, request_time);
  if (const auto* error = std::get_if<PlainError>(&verdict)) {
    write_plain_error(client.get(), *error);
    return;
  }
  if (const auto* forward = std::get_if<ForwardRequest>(&verdict)) {
    relay_plain_request(*context, client.get(), *forward);
    return;
  }
  // Errors and plain requests have returned above, so the verdict can only hold an upgrade here.
  relay_upgraded_connection(*context, client.get(), std::get<UpgradeRequest>(verdict));
}

}  // namespace korvalen::service
