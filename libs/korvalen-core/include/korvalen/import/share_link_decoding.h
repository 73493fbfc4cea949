#pragma once

// The pieces under the share-link parser: the frame every share-link failure is reported in,
// Base64 and percent decoding, a link's query parameters, the UUID and boolean text forms, and
// the transport keys of a Clash proxy.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/store/core_error.h"

namespace korvalen::import {

// Decoded query parameters of one link: unique names, exact byte comparison.
using LinkParams = std::map<std::string, std::string, std::less<>>;

// `message` (already in the current language) inside the share-link frame, as a Network error.
store::CoreError share_link_error(std::string_view message);

// The message of a share-link error without its frame (so that a list's own failure, which
// frames it again, says the frame once); any other error as it displays.
std::string share_link_reason(const store::CoreError& error);

// Base64 in the standard or URL-safe alphabet, padded or not (tried in that order), ASCII white
// space removed first; the bytes must be UTF-8.
Result<std::string, store::CoreError> decode_base64_text(std::string_view text);

// Every '%' followed by two hexadecimal digits; '+' unchanged; the bytes must be UTF-8.
Result<std::string, store::CoreError> percent_decode_strict(std::string_view text);

// The query split at '&' into unique names of `accepted`, '+' read as a space.
Result<LinkParams, store::CoreError> parse_link_query(std::optional<std::string_view> query,
                                                      std::span<const std::string_view> accepted);

// 8-4-4-4-12 hexadecimal digits with dashes, or 32 without.
bool is_uuid_text(std::string_view text);

// "true"/"1" and "false"/"0"; anything else is no boolean.
std::optional<bool> parse_bool_text(std::string_view text);

// Adds "network" and "ws-opts"/"grpc-opts" for the network "tcp" (or ""), "ws" or "grpc";
// adds nothing on failure.
Result<void, store::CoreError> apply_transport_options(nlohmann::json& proxy,
                                                       std::string_view network,
                                                       std::string_view path,
                                                       std::string_view host);

}  // namespace korvalen::import
