#pragma once

// The start chain: given an engine manager, a rendered configuration and the runtime settings,
// it makes sure no earlier core is still alive, sets Starting, gives sing-box its geo rule sets
// as files fetched beforehand (geo_rule_sets.h), makes sure the mixed port can be bound, chooses
// the controller port and secret, applies the runtime settings and launches the core directly or
// through korvalen-service. It returns as soon as the process exists; the readiness probe
// decides Running or Crashed later.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/engine_manager.h"
#include "engine/start_error.h"
#include "korvalen/base/result.h"
#include "korvalen/render/runtime_settings.h"

namespace korvalen::desktop {

// The configuration a core starts from: a rendered document not yet written (the runtime
// settings go into it and it is written once), or a configuration text.
using StartConfig = std::variant<render::ConfigDocument, std::string>;

// The whole call holds the manager's operation_lock. With `service_executable` the core is
// started through korvalen-service (TUN capture), without it directly.
Result<void, StartError> start_core(const std::shared_ptr<EngineManager>& manager,
                                    StartConfig config, const render::RuntimeSettings& settings,
                                    const std::optional<std::filesystem::path>& service_executable);

// The mihomo executable installed beside korvalen-service, canonical: check_tun_core of the
// path beside it.
Result<std::filesystem::path, std::string> installed_tun_core_path();

// `candidate` (a copy or a link) with every link resolved, when korvalen-service would trust it:
// the file, each link and every folder on the way owned by root and writable by nobody else,
// the file a regular executable one (platform::check_root_owned_program). Otherwise the reason
// in the current language, naming the path at fault: missing, not root's, a folder others may
// write, a link that leads to one of those.
Result<std::filesystem::path, std::string> check_tun_core(const std::filesystem::path& candidate);

}  // namespace korvalen::desktop
