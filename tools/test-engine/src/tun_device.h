#pragma once

// The TUN device of a mihomo configuration with `tun.enable`. Inside a private network namespace
// the engine makes it as mihomo does with the rights to: a TUN device of the configured name
// (mihomo's "Meta" when none), held open by the engine so that it has a carrier, with the address
// 198.18.0.1/30, brought up, and with `auto-route` (on by default) a default route through it.
// It goes away with the engine. In the machine's own namespace nothing is made, so that a test
// never changes the machine's network: there the behaviour file's "tun_starts" says whether the
// device counts as made, as it does for sing-box everywhere. A namespace is private when an
// ancestor process is in another one, or when the behaviour file's "private_network" says so
// (inside a container every visible ancestor shares the container's namespace).

#include <string>

#include "behaviour.h"
#include "engine_config.h"
#include "korvalen/base/result.h"

namespace korvalen::test_engine {

// Brings the device in line with `config`: made, kept, or closed. True when the device runs;
// false when the configuration wants none; the engine's failure text ("configure tun interface:
// …") when it cannot be made. Thread-safe.
Result<bool, std::string> apply_tun(const EngineConfig& config, const Behaviour& behaviour);

}  // namespace korvalen::test_engine
