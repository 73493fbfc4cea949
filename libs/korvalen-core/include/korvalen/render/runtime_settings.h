#pragma once

// The settings of one core run written over a rendered configuration: the proxy's listening
// address and port, LAN access, the controller address and secret, the log level and, with TUN
// capture on, the TUN device with the DNS and sniffing it needs. The profile's values for these
// keys never survive.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/render/config_document.h"
#include "korvalen/store/settings_records.h"

namespace korvalen::render {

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
};

// The configuration text for `settings.engine`, or an error text that never holds the secret.
// sing-box: the JSON is rewritten pretty with every object's keys in ascending byte order.
Result<std::string, std::string> apply_runtime_settings(std::string_view config,
                                                        const RuntimeSettings& settings);

// The same over a rendered document that was never written: the settings applied to its tree,
// which is then written once.
Result<std::string, std::string> apply_runtime_settings(ConfigDocument document,
                                                        const RuntimeSettings& settings);

// The mihomo form: the settings merged in as a YAML patch, then the four private-range DIRECT
// rules put in front of a "rules" list. Keys through which a profile could still open its own
// listeners, controllers or TUN device beside the ones set here are removed.
Result<std::string, std::string> apply_runtime_settings_mihomo(std::string_view config,
                                                               const RuntimeSettings& settings);
void apply_runtime_settings_mihomo(yaml::Node& document, const RuntimeSettings& settings);

}  // namespace korvalen::render
