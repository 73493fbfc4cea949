#pragma once

// The nodes that custom groups are built from, and which injection form a source takes.
// Documents are the sorted tree (yaml/yaml.h): YAML or JSON text read into nlohmann::json.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"

namespace korvalen::groups {

// Policies both engines know by these names; they are never nodes and never custom group names.
// Compared byte for byte ("Direct" is none of them).
inline constexpr std::array<std::string_view, 4> kBuiltinPolicyNames = {"DIRECT", "REJECT",
                                                                        "GLOBAL", "COMPATIBLE"};

// Clash proxy types that stand for a policy rather than a server.
inline constexpr std::array<std::string_view, 4> kBuiltinProxyTypes = {"dns", "compatible",
                                                                       "direct", "reject"};

bool is_builtin_policy_name(std::string_view name);

// The names of the inline "proxies" of a Clash document that a custom group may use, in
// document order. Fails with one message in the current language: "proxies" is no sequence,
// an entry has no text "name", or a name is empty or repeated (the repeat test comes before
// built-in names and types are left out, so two "DIRECT" proxies still fail).
Result<std::vector<std::string>, std::string> list_source_nodes(const nlohmann::json& document);

// True when `text` reads as a mapping without "proxies" whose "outbounds" is a sequence (empty
// included); false for anything else, also for text that does not read.
bool is_native_singbox_source(std::string_view text);

}  // namespace korvalen::groups
