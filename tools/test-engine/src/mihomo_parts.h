#pragma once

// The pieces of reading a mihomo configuration (mihomo_config.cpp): the engine's weakly typed
// decoding of untyped mappings (proxies, groups, providers), and the proxy and group steps.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_config.h"
#include "korvalen/base/result.h"
#include "mihomo_config.h"

namespace korvalen::test_engine::mihomo {

using Json = nlohmann::json;

// The engine's weak decoding: a text from a text or an integer; a flag from a flag, an integer
// or a text Go's ParseBool reads; a list of texts from a list of such.
std::optional<std::string> weak_text(const Json& value);
std::optional<bool> weak_flag(const Json& value);
std::optional<std::vector<std::string>> weak_text_list(const Json& value);
// A member that is absent or null gives `fallback`; one that cannot be decoded gives nothing.
std::optional<std::string> text_member(const Json& mapping, const char* key, std::string fallback);
std::optional<bool> flag_member(const Json& mapping, const char* key, bool fallback);

// Names every configuration can refer to without defining them, and what the controller calls
// their types.
bool is_builtin_proxy(const std::string& name);

// A provider's `path` resolved against the home directory, or the engine's refusal of one that
// lies outside it and outside every directory of SAFE_PATHS (unless SKIP_SAFE_PATH_CHECK).
Result<std::filesystem::path, std::string> provider_file(const std::string& written,
                                                         const MihomoReadContext& context);

// `proxies` and `proxy-providers` into config.proxies and config.providers.
Result<void, std::string> read_proxies(const Json& raw, const MihomoReadContext& context,
                                       EngineConfig& config);
// `proxy-groups`, in the engine's dependency order, into config.groups (kept in config order).
Result<void, std::string> read_groups(const Json& raw, EngineConfig& config);
// `rule-providers` into config.rule_sets.
Result<void, std::string> read_rule_providers(const Json& raw, const MihomoReadContext& context,
                                              EngineConfig& config);
// `rules`, checked against everything read before.
Result<void, std::string> read_rules(const Json& raw, const MihomoReadContext& context,
                                     EngineConfig& config);

}  // namespace korvalen::test_engine::mihomo
