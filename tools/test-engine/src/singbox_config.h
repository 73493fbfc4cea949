#pragma once

// Reading a sing-box configuration as `sing-box check` and `sing-box run` do: the JSON (with
// comments and trailing commas, as the engine's reader takes them) decoded strictly
// (singbox_schema.h), the service built, and for `run` started (singbox_service.h). Every fault is
// the engine's whole message, with its stage in front where `run` puts one:
//   decode config at config.json: outbounds[1].server_port: json: cannot unmarshal …
//   decode config at config.json: duplicate outbound/endpoint tag: proxy
//   create service: initialize outbound[1]: WireGuard outbound is deprecated in sing-box 1.11.0 …
//   start service: dependency[node-x] not found for outbound[proxy]
// `check` builds the service without starting it, so it passes what only a start refuses (a
// selector member that names nothing, an unreachable remote rule set).

#include <filesystem>
#include <string>
#include <string_view>

#include "engine_config.h"
#include "korvalen/base/result.h"
#include "singbox_service.h"

namespace korvalen::test_engine {

struct SingBoxReadContext {
  std::string shown_path;                   // the -c argument, as messages name the file
  std::filesystem::path working_directory;  // -D: relative paths (cache.db) resolve here
  bool start = true;                        // false for `check`: the service is only built
};

// The configuration, or what the engine prints when it refuses it. The warnings the build logs
// are in the configuration's notes.
Result<EngineConfig, SingBoxRefusal> read_singbox_config(std::string_view json_text,
                                                         const SingBoxReadContext& context);

// The same with the refusal as its fatal text alone, as a reload reports it.
Result<EngineConfig, std::string> parse_singbox_config(std::string_view json_text,
                                                       const SingBoxReadContext& context);

}  // namespace korvalen::test_engine
