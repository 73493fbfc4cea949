#pragma once

// mihomo's YAML, read as mihomo reads it: the Go helper korvalen-yaml-json (built beside the
// test engine from tools/test-engine/go) decodes the text with gopkg.in/yaml.v3 into the engine's
// own types and hands back JSON. A separate process rather than a Go archive linked in: the Go
// runtime then never shares the engine's signal handling, threads or the sanitizers' address
// space, and one start costs a few milliseconds.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"

namespace korvalen::test_engine {

enum class YamlDocument {
  Config,    // a whole configuration over the engine's defaults
  Provider,  // a proxy provider's file: {"proxies": […]}
  Rules,     // a rule provider's file in YAML: {"payload": […]}
};

// The decoded document, or the engine's own error text ("yaml: line 3: …", "invalid mode").
// A helper that cannot run gives a text that says so.
Result<nlohmann::json, std::string> read_mihomo_yaml(std::string_view text, YamlDocument document,
                                                     const std::string& version);

// A whole configuration, with what the engine makes of it besides its raw values.
struct MihomoDocument {
  nlohmann::json raw;              // the configuration over the engine's defaults
  nlohmann::ordered_json general;  // GET /configs as the configuration sets it up, in key order
  std::string dns_fault;           // the engine's refusal of the dns section; "" when it takes it
};
Result<MihomoDocument, std::string> read_mihomo_config_yaml(std::string_view text,
                                                           const std::string& version);

}  // namespace korvalen::test_engine
