#pragma once

// The inbounds of a sing-box configuration for one core run. The profile's first mixed inbound
// serves the mixed port (the system proxy, the delay tests and the site test reach the core
// there), and one is added for it when the profile has none. The profile's other inbounds stay,
// bound to loopback unless LAN access is on; its TUN inbounds go while TUN capture is off and
// make way for the client's own while it is on.

#include <nlohmann/json.hpp>

#include "korvalen/render/runtime_settings.h"

namespace korvalen::render {

inline constexpr const char* kClientTunTag = "tun-in";

// `config` is an object; a missing or malformed "inbounds" becomes a list.
void set_singbox_inbounds(nlohmann::json& config, const RuntimeSettings& settings);

// Removes the profile's TUN inbounds and any inbound tagged kClientTunTag, before the client's
// TUN inbound is appended; the rules that named a removed inbound name the client's TUN instead.
void make_way_for_client_tun(nlohmann::json& config);

}  // namespace korvalen::render
