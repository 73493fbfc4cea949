#pragma once

// The settings of one core run written over a rendered configuration: the proxy's listening
// address and port, LAN access, the controller address and secret, the log level and, with TUN
// capture on, the TUN device with the DNS and sniffing it needs, and the routing mode the user
// picked. The profile's values for these keys never survive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/render/config_document.h"
#include "korvalen/render/config_listeners.h"
#include "korvalen/store/settings_records.h"

namespace korvalen::render {

// The routing mode: the engine's rules, everything through the member the user picked in the
// GLOBAL group, or everything direct. mihomo applies the mode its file names on every load (a start
// and a reload alike), and sing-box starts in its default mode, so the mode the user picked has to
// be written into every configuration text that reaches a core.
enum class RoutingMode { Rule, Global, Direct };

// "rule", "global" or "direct", in any case; none for anything else.
std::optional<RoutingMode> parse_routing_mode(std::string_view name);
// The name the user interface and mihomo use: "rule", "global" or "direct".
std::string_view routing_mode_name(RoutingMode mode);

struct RuntimeSettings {
  std::string secret;  // the controller's bearer secret; may be empty
  std::string log_level = "info";
  std::uint16_t mixed_port = 0;
  // 0: no controller to announce; the controller keys are then left as the text has them.
  std::uint16_t controller_port = 0;
  store::EngineKind engine = store::EngineKind::Mihomo;
  bool allow_lan = false;
  bool tun = false;
  bool unified_delay = false;  // mihomo only
  RoutingMode mode = RoutingMode::Rule;
};

// The configuration text for `settings.engine`, or an error text that never holds the secret.
// sing-box: the JSON is rewritten pretty with every object's keys in ascending byte order; rules
// for the Global and Direct modes are put in front of the route's rules (unless the configuration
// routes that mode itself), Global to a GLOBAL selector offering what mihomo's GLOBAL offers
// (DIRECT, REJECT as a block outbound, every node and group) unless the configuration has a
// GLOBAL of its own; behind them the private ranges go direct, on the address only; and the
// picked mode becomes the controller's default mode. The profile's inbounds stay beside the
// mixed one, on loopback unless LAN access is on. With `listeners`, the TCP listeners the text
// opens (config_listeners.h) are put there.
Result<std::string, std::string> apply_runtime_settings(
    std::string_view config, const RuntimeSettings& settings,
    std::vector<ConfigListener>* listeners = nullptr);

// The same over a rendered document that was never written: the settings applied to its tree,
// which is then written once.
Result<std::string, std::string> apply_runtime_settings(
    ConfigDocument document, const RuntimeSettings& settings,
    std::vector<ConfigListener>* listeners = nullptr);

// `config`, a text apply_runtime_settings made for `engine`, naming `mode` as the mode the core
// starts in (mihomo's "mode"; sing-box's controller default mode, spelled as the text's own rules
// spell it), everything else as it was: a core started again from a text made before the user
// picked another mode runs in that one. An error text when the text cannot be read or written.
Result<std::string, std::string> set_routing_mode(std::string_view config, store::EngineKind engine,
                                                  RoutingMode mode);

// The mihomo form: the settings merged in as a YAML patch, then the four private-range DIRECT
// rules put in front of a "rules" list. Keys through which a profile could still open its own
// listeners, controllers or TUN device beside the ones set here are removed, and its LAN lists
// keep loopback allowed, from where the client itself connects.
Result<std::string, std::string> apply_runtime_settings_mihomo(std::string_view config,
                                                               const RuntimeSettings& settings);
void apply_runtime_settings_mihomo(yaml::Node& document, const RuntimeSettings& settings);

}  // namespace korvalen::render
