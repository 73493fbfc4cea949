#pragma once

// sing-box's geo rule sets, fetched by the client. sing-box downloads a remote set before it
// starts, through the set's detour (the proxy group), and gives up on the start when it cannot: a
// profile with GEOIP or GEOSITE rules did not start offline or while its selected node was down.
// The client keeps each geo set the converter names as a file of its own under the runtime
// directory, and the configuration names that file as a local set.
//
// A download never holds a start for long. A start with a usable copy starts with it; a copy a
// day old is fetched again on a thread of its own after the start, replacing the file (sing-box
// reloads a local set whose file changes, and the next start reads it). Only a set of which there
// is no copy is downloaded inside the start, all sets and all their sources within one deadline
// (StartSettings::rule_set_download_secs), shown as the Starting state's message. A stop ends
// either download at once (DownloadAbort). A failed download is remembered per set
// (runtime/rule-set-failures.json) and not tried again before a back-off has passed (30 s,
// doubling up to 30 min; rule_set_failures.h): a start without a copy then fails at once,
// naming the failure. Every decision is a line of the decision log.
//
// Only a set that passes convert::check_binary_rule_set is kept; a kept copy that fails it, or
// that sing-box refuses at its start, is set aside as "<tag>.srs.refused-<time>" beside itself.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_manager.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

// The directory below the runtime directory that holds the sets, each as "<tag>.srs".
inline constexpr std::string_view kGeoRuleSetDirName = "rule-sets";
// The converter's "update_interval": a copy older than this is fetched again.
inline constexpr std::chrono::hours kGeoRuleSetRefreshInterval{24};
inline constexpr std::size_t kMaxGeoRuleSetBytes = 16 * 1024 * 1024;

// Why the file at `path` may not be handed to sing-box; success when it may: at most
// kMaxGeoRuleSetBytes and a whole binary rule set (convert::check_binary_rule_set).
Result<void, std::string> check_geo_rule_set_file(const std::filesystem::path& path);
bool geo_rule_set_file_is_valid(const std::filesystem::path& path);

// Whether sing-box's own cache file, where `config` enables one (its path, else "cache.db", below
// `runtime_dir`, sing-box's -D), holds a copy of the remote set downloaded from `url`. sing-box
// keeps each remote set it fetched there, with the SHA-256 of its URL, and a later start takes it
// from there without a download (what the remote form relied on before the client fetched the
// sets: a first start still had to download). False for a file that cannot be read.
bool singbox_cache_file_holds(const std::filesystem::path& runtime_dir,
                              const nlohmann::json& config, std::string_view url);

// A kept set to fetch again once the core is launched.
struct GeoRuleSetRefresh {
  std::string tag;
  std::string file;  // below the mirror: "geo/geoip/cn.srs"
  std::filesystem::path destination;
};

struct GeoRuleSetError {
  std::string message;   // for the Crashed state and the start's caller
  bool stopped = false;  // a stop ended the download; nothing failed
};

// Every remote set under the configuration's route.rule_set that the converter made for a geo tag
// (binary, its URL the mirror's file for the tag) becomes the local set of
// <runtime>/rule-sets/<tag>.srs, downloaded first when there is no usable copy. A set of which
// there is no copy stays remote when sing-box's own cache file holds it (sing-box then starts
// from that). The answer lists the sets to refresh after the start; the error names every set
// the start lacks, each with its reason, and the files a user can copy in by hand. Nothing changes
// when the start settings fetch no geo data. While it downloads, the manager's state is Starting
// with a message saying what it waits for.
Result<std::vector<GeoRuleSetRefresh>, GeoRuleSetError> use_cached_geo_rule_sets(
    EngineManager& manager, nlohmann::json& config);

// Fetches `sets` again on a thread of its own, within StartSettings::rule_set_refresh_secs for
// all of them; a stop of the manager ends it. False when no thread could be started.
bool start_geo_rule_set_refresh(const EngineManager& manager, std::vector<GeoRuleSetRefresh> sets);

// When `detail`, the engine's last error line, says that sing-box could not read one of the
// configuration's rule sets ("rule-set[N]") and that set is one of the client's kept files: the
// file is set aside beside itself and the sentence that tells the user which set and file and
// what was done. None otherwise.
std::optional<std::string> set_aside_refused_rule_set(EngineManager& manager,
                                                      std::string_view detail);

}  // namespace korvalen::desktop
