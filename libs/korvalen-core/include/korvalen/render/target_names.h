#pragma once

// Names that rules and rule sets may target.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/yaml/yaml.h"

namespace korvalen::render {

// Not empty after trimming white space, at most 128 characters (counted untrimmed), and no
// comma or control character (U+0000-U+001F, U+007F-U+009F) anywhere.
bool is_valid_target_name(std::string_view name);

// "DIRECT" and "REJECT", then the "name" of each object in "proxy-groups", the "name" of each
// object in "proxies" and the "tag" of each object in "outbounds"; anything missing or of
// another type is passed over. Each name appears once, at its first place.
std::vector<std::string> collect_outbound_names(const nlohmann::json& config);
// The same names of an ordered tree, tags looked through.
std::vector<std::string> collect_outbound_names(const yaml::Node& config);

}  // namespace korvalen::render
