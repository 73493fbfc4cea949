#pragma once

// Whether a text can be a profile's content: a sing-box configuration (an "outbounds" list) or
// a Clash configuration (a "proxies" list).

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/store/core_error.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::import {

// The "tag" of every sing-box outbound, or else the "name" of every Clash proxy, in order.
Result<std::vector<std::string>, store::CoreError> list_profile_node_names(std::string_view text);

// The same for a document already read.
Result<std::vector<std::string>, store::CoreError> node_names_of_document(
    const yaml::Node& document);

Result<void, store::CoreError> validate_profile_content(std::string_view text);

// The first Shadowsocks node ("type: ss") of a Clash configuration whose cipher mihomo does not
// know, as its name and cipher: mihomo takes the file and then refuses it at start ("unknown
// method"). None when every such node's cipher is known, or the text is no Clash configuration.
struct UnknownCipher {
  std::string node;
  std::string cipher;
};
std::optional<UnknownCipher> unknown_shadowsocks_cipher(std::string_view text);

// Whether a read document is a mapping (tags unwrapped); a read failure is no mapping.
bool is_yaml_mapping(const Result<yaml::Node, yaml::YamlError>& read);

// Whether `override_ids` names an override missing from `known` or one listed twice (`seen`
// collects the ids met).
bool has_bad_override_binding(const std::vector<std::string>& override_ids,
                              const std::set<std::string, std::less<>>& known,
                              std::set<std::string, std::less<>>& seen);

}  // namespace korvalen::import
