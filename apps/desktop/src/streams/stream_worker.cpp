#include "streams/stream_worker.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Port and request target of "ws://127.0.0.1:<port><target>".
struct StreamAddress {
  std::uint16_t port = 0;
  std::string target;
};

std::optional<StreamAddress> parse_stream_url(std::string_view url) {
  constexpr std::string_view kPrefix = "ws://127.0.0.1:";
  if (url.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  std::uint32_t port = 0;
  std::size_t digits = 0;
  while (digits < url.size() && url[digits] >= '0' && url[digits] <= '9' && digits < 5) {
    port = port * 10 + static_cast<std::uint32_t>(url[digits] - '0');
    ++digits;
  }
  if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
  url.remove_prefix(digits);
  if (url.empty() || url.front() != '/') return std::nullopt;
  return StreamAddress{static_cast<std::uint16_t>(port), std::string(url)};
}

// Sleeps `wait` in short steps so that a stopped worker ends soon after its flag is cleared.
void wait_while_running(const std::atomic<bool>& run, std::chrono::milliseconds wait) {
  const auto end = Clock::now() + wait;
  while (run.load() && Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50),
                                                          end - Clock::now()));
  }
}

void call(const std::function<void()>& hook) {
  if (hook) hook();
}

using Socket = websocket::stream<beast::tcp_stream>;

// Connects and performs the opening handshake, each bounded by the connect deadline.
bool open_stream(asio::io_context& io, Socket& socket, const StreamAddress& address,
                 std::chrono::milliseconds deadline) {
  beast::error_code failure;
  auto& tcp_layer = beast::get_lowest_layer(socket);
  tcp_layer.expires_after(deadline);
  tcp_layer.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), address.port),
      [&](beast::error_code error) { failure = error; });
  io.run();
  io.restart();
  if (failure) return false;
  tcp_layer.expires_after(deadline);
  socket.async_handshake("127.0.0.1:" + std::to_string(address.port), address.target,
                         [&](beast::error_code error) { failure = error; });
  io.run();
  io.restart();
  if (failure) return false;
  // From here the reads are timed by the loop itself; the stream's own timer would fail them.
  tcp_layer.expires_never();
  return true;
}

// Closes the socket and lets the outstanding read finish with its abort.
void close_stream(asio::io_context& io, Socket& socket) {
  beast::error_code ignored;
  beast::get_lowest_layer(socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(socket).socket().close(ignored);
  io.restart();
  io.run_for(std::chrono::seconds(1));
}

enum class ReadEnd { Stopped, Ended };

// The one outstanding read of a connection. It lives until the socket is closed and the read
// has finished with its abort, since the read writes into it until then.
struct PendingRead {
  beast::flat_buffer buffer;
  bool completed = false;
  beast::error_code error;
};

// Reads until the stream ends or the run flag is cleared. One read is outstanding at a time; a
// receive time-out leaves it in place and counts as an idle tick.
ReadEnd read_messages(asio::io_context& io, Socket& socket, PendingRead& read,
                      const WorkerEntry& worker, bool move_activity,
                      const StreamLoopSettings& settings, const StreamHooks& hooks) {
  auto& buffer = read.buffer;
  bool& completed = read.completed;
  beast::error_code& read_error = read.error;
  const auto start_read = [&] {
    completed = false;
    socket.async_read(buffer, [&read](beast::error_code error, std::size_t) {
      read.error = error;
      read.completed = true;
    });
  };
  auto last_text = Clock::now();
  start_read();
  while (true) {
    if (!worker.run->load()) return ReadEnd::Stopped;
    const auto deadline = Clock::now() + settings.receive_timeout;
    while (!completed && io.run_one_until(deadline) > 0) {
    }
    if (io.stopped()) io.restart();
    if (!completed) {
      if (hooks.on_message) hooks.on_message(nullptr);
      if (settings.silence_limit) {
        const auto now = Clock::now();
        const auto silent = now > last_text ? now - last_text : Clock::duration::zero();
        if (silent > *settings.silence_limit) return ReadEnd::Ended;
      }
      continue;
    }
    if (read_error) return ReadEnd::Ended;  // a close frame, a broken or reset stream
    if (socket.got_text()) {
      const auto now = Clock::now();
      if (move_activity && worker.last_activity) *worker.last_activity->lock() = now;
      last_text = now;
      // The engine's text is not trusted to be UTF-8, whatever the frame type says.
      const std::string message = text::to_utf8_lossy(beast::buffers_to_string(buffer.data()));
      if (hooks.on_message) hooks.on_message(&message);
    }
    buffer.consume(buffer.size());
    start_read();
  }
}

}  // namespace

WorkerEntry WorkerRegistry::register_worker(const std::string& key) {
  WorkerEntry entry{std::make_shared<std::atomic<bool>>(true),
                    std::make_shared<Guarded<SteadyTime>>(Clock::now())};
  auto workers = workers_.lock();
  const auto found = workers->find(key);
  if (found != workers->end()) found->second.run->store(false);
  (*workers)[key] = entry;
  return entry;
}

void WorkerRegistry::signal_stop(const std::string& key) {
  auto workers = workers_.lock();
  const auto found = workers->find(key);
  if (found != workers->end()) found->second.run->exchange(false);
}

std::optional<WorkerEntry> WorkerRegistry::find(const std::string& key) {
  auto workers = workers_.lock();
  const auto found = workers->find(key);
  if (found == workers->end()) return std::nullopt;
  return found->second;
}

void SubscriberRegistry::add(const std::string& key, const std::string& subscriber) {
  (*subscribers_.lock())[key].insert(subscriber);
}

bool SubscriberRegistry::has(const std::string& key) {
  auto subscribers = subscribers_.lock();
  return subscribers->find(key) != subscribers->end();
}

void SubscriberRegistry::remove_key(const std::string& key) { subscribers_.lock()->erase(key); }

std::string stream_url(std::uint16_t port, std::string_view path, std::string_view secret) {
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
  url += path.find('?') == std::string_view::npos ? "?token=" : "&token=";
  url += secret;
  return url;
}

void run_stream_loop(const std::string& url, const WorkerEntry& worker, bool move_activity,
                     const StreamLoopSettings& settings, const StreamHooks& hooks) {
  const auto address = parse_stream_url(url);
  while (worker.run->load()) {
    asio::io_context io;
    Socket socket(io);
    if (!address || !open_stream(io, socket, *address, settings.connect_deadline)) {
      call(hooks.on_connect_failure);
      wait_while_running(*worker.run, settings.retry_after_failure);
      continue;
    }
    if (!worker.run->load()) {
      close_stream(io, socket);
      break;
    }
    call(hooks.on_connected);
    PendingRead read;
    const ReadEnd end = read_messages(io, socket, read, worker, move_activity, settings, hooks);
    if (end == ReadEnd::Stopped) {
      close_stream(io, socket);
      break;
    }
    call(hooks.on_connection_end);
    close_stream(io, socket);
    wait_while_running(*worker.run, settings.retry_after_connection);
  }
  call(hooks.on_exit);
}

void stop_stream_worker(SubscriberRegistry& subscribers, WorkerRegistry& workers,
                        const std::string& key) {
  subscribers.remove_key(key);
  workers.signal_stop(key);
}

}  // namespace korvalen::desktop
