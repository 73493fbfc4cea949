#pragma once

// The mixed proxy port: the first byte of a connection picks SOCKS5 (0x05, no authentication,
// CONNECT only) or HTTP (CONNECT tunnels and absolute-form forwarding). Only loopback targets
// (127.0.0.0/8, ::1, "localhost") are reached; anything else is refused: 502 for HTTP, reply
// 0x02 ("not allowed by ruleset") for SOCKS5; a SOCKS5 request for an empty host name is dropped
// with mihomo's warning "[Metadata] not valid". Every relayed connection appears in the
// connection table while it lasts, with the rule and chain the configuration routes it by.

#include <mutex>
#include <string>

#include "engine_log.h"
#include "engine_state.h"
#include "listener.h"

namespace korvalen::test_engine {

class MixedPort {
 public:
  MixedPort(EngineState& state, ConnectionTable& connections, EngineLog& log)
      : state_(state), connections_(connections), log_(log) {}

  // Listens on `host`:`port` (see Listener::start); port 0 closes the listener. An unchanged
  // address keeps it.
  Result<void, std::string> apply(const std::string& host, int port);
  std::uint16_t port() const;
  std::string address() const;

 private:
  void serve(tcp::socket socket);

  EngineState& state_;
  ConnectionTable& connections_;
  EngineLog& log_;
  // Controller calls (PATCH, reload) may change the listener from several threads at once.
  mutable std::mutex mutex_;
  Listener listener_;  // guarded by mutex_
};

}  // namespace korvalen::test_engine
