#pragma once

// The custom-group editor: its queries (sources, candidates, resolutions, a draft's preview) and
// the save of the whole list. The editor proves it worked on current data with the list it read
// and a digest of the settings the candidates came from (the source context).

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

// SHA-256, as 64 lower-case hexadecimal digits, of the compact JSON array [active profile,
// profiles, overrides, engine settings, DNS settings, safe mode]: every setting the source of
// the groups is rendered from.
std::string source_context_digest(const store::StoreSchema& store, bool safe_mode);

// The active profile rendered for mihomo with its overrides (unless in safe mode) but without
// custom groups and flag emoji, read back as a sorted tree.
Result<nlohmann::json, std::string> load_group_source(const store::StoreSchema& store,
                                                      bool safe_mode);

// Replaces the store's custom groups by `groups` after the optimistic, source, reference,
// resolution and render checks; `safe_mode` is read when called.
Result<void, std::string> merge_custom_groups(const std::vector<store::Group>& expected,
                                              const std::vector<store::Group>& groups,
                                              const std::string& source_context,
                                              const std::atomic<bool>& safe_mode,
                                              store::StoreSchema& store);

}  // namespace korvalen::desktop
