#pragma once

// sing-box's geo rule sets, fetched by the client before a start. sing-box downloads a remote set
// before it starts, through the set's detour (the proxy group), and gives up on the start when it
// cannot: a profile with GEOIP or GEOSITE rules did not start offline or while its selected node
// was down. The client keeps each geo set the converter names as a file of its own under the
// runtime directory, fetched the way mihomo's geo data is, and the configuration names that file
// as a local set.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_manager.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

// The directory below the runtime directory that holds the sets, each as "<tag>.srs".
inline constexpr std::string_view kGeoRuleSetDirName = "rule-sets";
// The converter's "update_interval": a copy older than this is fetched again.
inline constexpr std::chrono::hours kGeoRuleSetRefreshInterval{24};
inline constexpr std::size_t kMaxGeoRuleSetBytes = 16 * 1024 * 1024;

// Whether `path` holds a binary rule set sing-box 1.14 reads: at most kMaxGeoRuleSetBytes, the
// "SRS" magic, a format version from 1 to 5, and the header of the zlib stream that follows.
// Never fails: doubt is false.
bool geo_rule_set_file_is_valid(const std::filesystem::path& path);

// Every remote set under the configuration's route.rule_set that the converter made for a geo tag
// (binary, its URL the mirror's file for the tag) becomes the local set of
// <runtime>/rule-sets/<tag>.srs. A missing or damaged file is downloaded first; one older than
// kGeoRuleSetRefreshInterval is fetched again, and kept, with a line in the decision log, when
// that fails. A set of which there is no copy at all stays remote when sing-box's own cache file
// holds it (sing-box then starts from that, without a download); otherwise the error names the
// set and the download's reason. Nothing changes when the start settings fetch no geo data.
Result<void, std::string> use_cached_geo_rule_sets(const EngineManager& manager,
                                                   nlohmann::json& config);

}  // namespace korvalen::desktop
