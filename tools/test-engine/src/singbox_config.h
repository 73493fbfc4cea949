#pragma once

// Reading a sing-box configuration as `sing-box check` and `sing-box run` do: the JSON decoded
// strictly (singbox_schema.h), then the service built, then started. Every fault is the engine's
// whole message, with its stage in front:
//   decode config at config.json: outbounds[1].server_port: json: cannot unmarshal …
//   create service: initialize outbound[3]: duplicate outbound/endpoint tag: proxy
//   start service: dependency[node-x] not found for outbound[proxy]
// A tag that names nothing (selector and urltest members, `default`, `detour`, `route.final`, a
// rule's outbound or rule set, DNS servers and resolvers) is refused by `check` too, where the
// engine itself would only fail when it starts or routes: a configuration the test engine passes
// starts and routes in the real one.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine_config.h"
#include "korvalen/base/result.h"

namespace korvalen::test_engine {

struct SingBoxReadContext {
  std::string shown_path;                   // the -c argument, as messages name the file
  std::filesystem::path working_directory;  // -D: relative paths (cache.db) resolve here
  std::string version;                      // "1.13.3": which removed features are refused
};

Result<EngineConfig, std::string> parse_singbox_config(std::string_view json_text,
                                                       const SingBoxReadContext& context);

}  // namespace korvalen::test_engine
