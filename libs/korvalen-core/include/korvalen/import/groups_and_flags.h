#pragma once

// The last step a profile's source goes through before it becomes an engine configuration: its
// custom groups are written in, region flags are put in front of node names, and no custom
// group may then share its name with a node or group of the result.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/groups/group_injection.h"
#include "korvalen/render/render_error.h"
#include "korvalen/render/source_document.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::import {

struct GroupsAndFlags {
  std::string config;
  std::vector<groups::DegradedGroup> degraded;  // passed on for the custom-group notice
};

// Takes the source text over. `native_singbox` chooses the sing-box injection form and turns
// flag enrichment off; otherwise enrichment follows the store's `engine.flag_emoji`. Failures:
// RenderError::message with a custom-group message, "Invalid rendered source" or the
// flag-conflict message; RenderError::invalid_yaml with the YAML reader's or writer's text.
Result<GroupsAndFlags, render::RenderError> apply_groups_and_flags(std::string source,
                                                                   std::string_view profile_id,
                                                                   const store::StoreSchema& store,
                                                                   bool native_singbox);

// The same on a Clash source for either engine, in place on its tree (read when first needed);
// gives the custom-group reports.
Result<std::vector<groups::DegradedGroup>, render::RenderError> apply_groups_and_flags(
    render::SourceDocument& source, std::string_view profile_id, const store::StoreSchema& store);

// Fails with the flag-conflict message for the first group of `profile_id` in `groups` whose
// name occurs in `text` more often than its own injected entry accounts for (once when its
// name is in `injected`, else never). Names are the sing-box outbound tags of a document
// without "proxies", else the Clash proxy and proxy-group names.
Result<void, render::RenderError> check_custom_group_name_clashes(
    std::string_view text, std::string_view profile_id, const std::vector<store::Group>& groups,
    const std::set<std::string>& injected);

// The same over the outbound tags of a native sing-box sorted tree.
Result<void, render::RenderError> check_native_group_name_clashes(
    const nlohmann::json& document, std::string_view profile_id,
    const std::vector<store::Group>& groups, const std::set<std::string>& injected);

}  // namespace korvalen::import
