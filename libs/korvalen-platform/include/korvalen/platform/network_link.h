#pragma once

// Whether a network interface is up: configured (IFF_UP) and with a carrier (IFF_RUNNING), as
// the kernel reports it for the interface name.

#include <string_view>

namespace korvalen::platform {

enum class LinkState {
  Up,
  NotUp,         // present but down or without a carrier, or no interface of that name
  Undetermined,  // the query itself failed
};

LinkState interface_link_state(std::string_view name);

}  // namespace korvalen::platform
