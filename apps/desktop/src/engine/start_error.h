#pragma once

// Why a core could not be started, in the form the UI receives it: the message shown to the
// user, a kind the UI branches on, and the mixed port when that port is what stood in the way
// (so the UI can offer to change it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvalen::desktop {

inline constexpr std::string_view kStartFailedKind = "startFailed";
inline constexpr std::string_view kPortUnavailableKind = "portUnavailable";

struct StartError {
  std::string message;
  std::string kind;                   // kStartFailedKind or kPortUnavailableKind
  std::optional<std::uint16_t> port;  // only for kPortUnavailableKind: the mixed port

  // Every failure but an unbindable mixed port.
  static StartError start_failed(std::string message) {
    return StartError{std::move(message), std::string(kStartFailedKind), std::nullopt};
  }
  // The mixed port `port` cannot be bound.
  static StartError port_unavailable(std::string message, std::uint16_t port) {
    return StartError{std::move(message), std::string(kPortUnavailableKind), port};
  }

  bool operator==(const StartError&) const = default;
};

}  // namespace korvalen::desktop
