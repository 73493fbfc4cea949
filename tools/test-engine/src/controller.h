#pragma once

// The engine's controller: the REST and WebSocket API of mihomo's external controller, or of
// sing-box's compatible one, with the engines' status codes, bodies and bearer checks.

#include <atomic>
#include <filesystem>
#include <string>

#include "behaviour.h"
#include "engine_log.h"
#include "engine_state.h"
#include "listener.h"
#include "mixed_port.h"

namespace korvalen::test_engine {

struct ControllerContext {
  EngineState& state;
  ConnectionTable& connections;
  EngineLog& log;
  MixedPort& mixed;
  const Behaviour& behaviour;
  std::string version;                // "v1.19.2" or "1.13.3"
  std::filesystem::path config_path;  // absolute; PUT /configs with an empty path reloads it
};

class Controller {
 public:
  explicit Controller(ControllerContext context) : context_(std::move(context)) {}

  Result<void, std::string> start(const std::string& host, std::uint16_t port);
  std::string address() const { return listener_.address(); }

 private:
  ControllerContext context_;
  Listener listener_;
};

// Applies a new mihomo configuration as PUT /configs and SIGHUP do: everything but the
// controller itself; the mixed port only when `reapply_ports` is set.
void apply_reloaded_config(const ControllerContext& context, EngineConfig fresh,
                           bool reapply_ports);

}  // namespace korvalen::test_engine
