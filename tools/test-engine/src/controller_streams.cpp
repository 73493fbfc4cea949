// The streams: /traffic, /memory, /logs and /connections over WebSocket or as chunked
// newline-delimited JSON, with the behaviour file's closes, stalls, odd frames and upgrade
// answers; and the /connections snapshot.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "controller_api.h"

namespace korvalen::test_engine {
namespace {

namespace websocket = beast::websocket;

// The resident memory last sampled by a /memory stream; /connections reports it.
std::atomic<std::uint64_t> last_memory{0};

// The second number in statm is the resident size in pages, so it is multiplied by the page size:
// 2500 pages of 4096 bytes give 10240000. A file that cannot be opened or read gives 0.
std::uint64_t resident_memory() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// True while the peer has not closed its side.
bool peer_still_there(tcp::socket& socket) {
  // The zero timeout makes this a check without waiting. No event, or a failed poll, counts as the
  // peer being there.
  pollfd polled{socket.native_handle(), POLLIN, 0};
  if (::poll(&polled, 1, 0) <= 0) return true;
  char byte = 0;
  // MSG_PEEK leaves the byte in the queue for whoever reads next. A result of 0 means the peer
  // closed in an orderly way and a negative one is an error; both count as gone.
  const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got > 0;
}

// One stream's transport: WebSocket text frames, or chunks of a chunked HTTP response, with
// the behaviour file's knobs for this stream.
class StreamWriter {
 public:
  // The socket and the knobs are held by reference and must outlive the writer. The WebSocket
  // layer wraps the same socket, so one connection serves both transports.
  StreamWriter(tcp::socket& socket, bool websocket, const StreamBehaviour& knobs,
               std::chrono::milliseconds interval)
      : socket_(socket), ws_(socket), websocket_(websocket), knobs_(knobs), interval_(interval) {}

  // Runs after_message while the count is still 0, so frames, a close or a stall set for 0 happen
  // before the first message. A false result means that nothing more may be sent.
  bool open(const Request& request) {
    error_code error;
    if (websocket_) {
      ws_.accept(request, error);
      ws_.text(true);
    } else {
      // The head is written by hand because the body has no known length and write() produces the
      // chunks itself.
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
          "chunked\r\n\r\n";
      asio::write(socket_, asio::buffer(head), error);
    }
    return !error && after_message();
  }

  // One message: a JSON object and a line feed. False once the stream is over: the client
  // went, or the knobs closed or stalled it.
  bool send(const Json& message) {
    if (!write(json_text(message), false)) return false;
    // Counts only messages that were written. Injected frames go straight through write(), so they
    // do not move the thresholds in after_message.
    ++sent_;
    return after_message();
  }

 private:
  bool write(const std::string& text, bool binary) {
    error_code error;
    if (websocket_) {
      // The frame type is a setting of the WebSocket stream that stays in force, so it is put back
      // to text after the write.
      ws_.binary(binary);
      ws_.write(asio::buffer(text), error);
      ws_.text(true);
      return !error;
    }
    char size[32];
    // A chunk starts with its length in hexadecimal: a text of 18 bytes gets the size line "12".
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    asio::write(socket_, asio::buffer(std::string(size) + text + "\r\n"), error);
    return !error;
  }

  // The injected frames due now, then a close or a stall when due.
  bool after_message() {
    // The count takes a given value once, so a frame is sent once. Frames go before the close, and
    // the close is tested before the stall, so it wins when both are due. With close_after at 3,
    // the third message still arrives and then the stream closes.
    for (const InjectedFrame& frame : knobs_.inject) {
      if (frame.after == sent_ && !write(frame.data, frame.binary)) return false;
    }
    if (knobs_.close_after && sent_ >= *knobs_.close_after) {
      close();
      return false;
    }
    if (knobs_.stall_after && sent_ >= *knobs_.stall_after) {
      stall();
      return false;
    }
    return true;
  }

  void close() {
    error_code error;
    if (websocket_) {
      ws_.close(websocket::close_code::normal, error);
      return;
    }
    // A chunk of size zero marks the end of a chunked body, so the client sees a complete
    // response.
    asio::write(socket_, asio::buffer(std::string("0\r\n\r\n")), error);
  }

  // Silence until the client leaves, with pings in between when asked.
  void stall() {
    // Blocks the calling thread. With pings on, a failed ping shows that the client has gone;
    // otherwise the raw socket is peeked at once per interval.
    for (;;) {
      std::this_thread::sleep_for(interval_);
      if (websocket_ && knobs_.ping_while_stalled) {
        error_code error;
        ws_.ping({}, error);
        if (error) return;
      } else if (!peer_still_there(socket_)) {
        return;
      }
    }
  }

  tcp::socket& socket_;
  websocket::stream<tcp::socket&> ws_;
  bool websocket_;
  const StreamBehaviour& knobs_;
  std::chrono::milliseconds interval_;
  std::size_t sent_ = 0;
};

// Gives the key under which the behaviour file keeps a stream's knobs; routes not named here use
// those of "logs".
const char* stream_name(Route route) {
  switch (route) {
    case Route::Traffic:
      return "traffic";
    case Route::Memory:
      return "memory";
    case Route::Connections:
      return "connections";
    default:
      return "logs";
  }
}

}  // namespace

Json Api::connections_snapshot() const {
  Json list = Json::array();
  for (const auto& connection : context_.connections.snapshot()) {
    list.push_back(Json{{"id", connection->id},
                        {"metadata", connection->metadata},
                        {"upload", connection->upload.load()},
                        {"download", connection->download.load()},
                        {"start", connection->start},
                        {"chains", connection->chains},
                        {"rule", connection->rule},
                        {"rulePayload", connection->rule_payload}});
  }
  // The totals are read after the list and separately from it, so they can differ from the sum of
  // the listed connections while traffic flows.
  Json snapshot{{"downloadTotal", context_.connections.download_total()},
                {"uploadTotal", context_.connections.upload_total()}};
  // mihomo reports no connections as null; current sing-box as an empty list.
  snapshot["connections"] = list.empty() && mihomo() ? Json(nullptr) : list;
  // Zero until a /memory stream has taken its first sample.
  snapshot["memory"] = last_memory.load();
  return snapshot;
}

// Runs the whole stream on the calling thread and returns when it is over. The log level is
// checked first, so a bad one is answered with an error body before the upgrade delay and the
// refusal knob are looked at.
void Api::stream(tcp::socket& socket, Route route, const Request& request, const Query& query) {
  LogLevel minimum = LogLevel::Info;
  bool structured = false;
  if (route == Route::Logs) {
    // Only a missing parameter means "info"; an empty one is looked up as it is and refused. Words
    // are compared in their exact case.
    const std::string word = query.count("level") != 0 ? query_value(query, "level") : "info";
    const bool valid =
        mihomo() ? is_mihomo_log_level(word)
                 : (word == "trace" || word == "debug" || word == "info" || word == "warn" ||
                    word == "warning" || word == "error" || word == "fatal" || word == "panic");
    if (!valid) {
      error_code error;
      write_reply(socket, request, body_invalid(), error);
      return;
    }
    // The dereference relies on the check above having let only known words through.
    minimum = *parse_log_level(word);
    structured = mihomo() && query_value(query, "format") == "structured";
  }
  const StreamBehaviour& knobs = context_.behaviour.stream(stream_name(route));
  std::this_thread::sleep_for(context_.behaviour.scaled(knobs.upgrade_delay));
  if (knobs.refuse_upgrade) {
    error_code error;
    // The request is const, so a copy carries the cleared keep-alive flag into write_reply.
    Request closing = request;
    closing.keep_alive(false);
    write_reply(socket, closing,
                message_reply(static_cast<http::status>(*knobs.refuse_upgrade), "Upgrade refused"),
                error);
    return;
  }
  const auto interval = knobs.interval.value_or(context_.behaviour.stream_interval);
  StreamWriter writer(socket, is_websocket_upgrade(request), knobs, interval);
  if (!writer.open(request)) return;

  if (route == Route::Traffic) {
    // The starting totals are taken before the first pause, so earlier traffic is left out. A
    // total going from 1000 to 1600 during one interval is sent as 600.
    std::uint64_t last_up = context_.connections.upload_total();
    std::uint64_t last_down = context_.connections.download_total();
    const auto& samples = context_.behaviour.traffic;
    for (std::size_t index = 0;; ++index) {
      std::this_thread::sleep_for(interval);
      const std::uint64_t up = context_.connections.upload_total();
      const std::uint64_t down = context_.connections.download_total();
      TrafficSample sample{up - last_up, down - last_down};
      // Samples from the behaviour file replace the measured ones and repeat: with three of them,
      // index 3 uses the first again.
      if (!samples.empty()) sample = samples[index % samples.size()];
      last_up = up;
      last_down = down;
      if (!writer.send(Json{{"up", sample.up}, {"down", sample.down}})) return;
    }
  }
  if (route == Route::Memory) {
    // Goes out at once, before a measurement is made; the first real sample follows one interval
    // later.
    if (!writer.send(Json{{"inuse", 0}, {"oslimit", 0}})) return;
    for (;;) {
      std::this_thread::sleep_for(interval);
      last_memory = resident_memory();
      if (!writer.send(Json{{"inuse", last_memory.load()}, {"oslimit", 0}})) return;
    }
  }
  if (route == Route::Connections) {
    const std::string wanted =
        query.count("interval") != 0 ? query_value(query, "interval") : "1000";
    // The client's interval is in milliseconds and must be at least 1. The response is already
    // open by now, so a bad value ends the stream instead of producing an error body.
    const auto period = parse_integer(wanted, 1, INT32_MAX);
    if (!period) return;
    // An interval in the behaviour file overrides the one the client asked for. The first snapshot
    // is sent before any pause.
    const auto pause = knobs.interval.value_or(std::chrono::milliseconds(*period));
    for (;;) {
      if (!writer.send(connections_snapshot())) return;
      std::this_thread::sleep_for(pause);
    }
  }
  const auto subscription = context_.log.subscribe();
  for (;;) {
    const auto event = subscription->next(std::chrono::seconds(1));
    // Levels compare by severity, so a minimum of warning drops info. Silent drops everything, and
    // a wait of one second without an event just starts another.
    if (!event || minimum == LogLevel::Silent || event->level < minimum) continue;
    const std::string type = level_word(kind_, event->level);
    Json message;
    if (structured) {
      // Skips 11 characters and keeps 8, which in a stamp shaped like YYYY-MM-DDTHH:MM:SS is the
      // time of day.
      const std::string stamp = log_timestamp(std::chrono::system_clock::now()).substr(11, 8);
      message = Json{{"time", stamp},
                     {"level", type == "warning" ? "warn" : type},
                     {"message", event->message},
                     {"fields", Json::array()}};
    } else {
      message = Json{{"type", type}, {"payload", event->message}};
    }
    // Leaves the loop rather than the function, so that the subscription is given back below.
    if (!writer.send(message)) break;
  }
  context_.log.unsubscribe(subscription);
}

}  // namespace korvalen::test_engine
