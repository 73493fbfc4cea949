#pragma once

// The engine's controller: the REST and WebSocket API of mihomo's external controller, or of
// sing-box's compatible one, with the engines' status codes, bodies and bearer checks, and the
// behaviour file's slow, odd or oversized answers. The handlers live by subject in
// controller_*.cpp; controller_api.h declares them.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "behaviour.h"
#include "engine_log.h"
#include "engine_state.h"
#include "listener.h"
#include "mixed_port.h"

namespace korvalen::test_engine {

// Reads the configuration file again, for PUT /configs with an empty path and SIGHUP.
using ConfigReader = std::function<Result<EngineConfig, std::string>(const std::string& text)>;

// What the behaviour file's counted knobs have used up so far. Guarded by `mutex`.
struct BehaviourCounters {
  std::mutex mutex;
  std::size_t reloads = 0;
  std::vector<std::size_t> answer_uses;  // per "answers" entry
};

struct ControllerContext {
  EngineState& state;
  ConnectionTable& connections;
  EngineLog& log;
  MixedPort& mixed;
  const Behaviour& behaviour;
  std::string version;                // "v1.19.30" or "1.14.1"
  std::filesystem::path config_path;  // absolute; PUT /configs with an empty path reloads it
  std::filesystem::path home;         // mihomo's home directory: a reload reads files below it
  ConfigReader read_config;
  std::shared_ptr<BehaviourCounters> counters = std::make_shared<BehaviourCounters>();
};

class Controller {
 public:
  explicit Controller(ControllerContext context) : context_(std::move(context)) {}

  Result<void, std::string> start(const std::string& host, std::uint16_t port);
  // mihomo's `external-controller-unix`: the same API on a Unix socket, without the secret.
  Result<void, std::string> start_unix(const std::string& path);
  std::string address() const { return listener_.address(); }

 private:
  ControllerContext context_;
  Listener listener_;
  UnixListener unix_listener_;
};

// Applies a new mihomo configuration as PUT /configs and SIGHUP do: everything but the
// controller itself; the listeners only when `reapply_ports` is set.
void apply_reloaded_config(const ControllerContext& context, EngineConfig fresh,
                           bool reapply_ports);

// The host mihomo's inbounds bind for these settings.
std::string mixed_host_for(bool allow_lan, const std::string& bind_address);

}  // namespace korvalen::test_engine
