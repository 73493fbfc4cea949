#pragma once

// The render pipeline: the store's active profile, changed by its enabled overrides, its custom
// groups and flags, then either the sing-box conversion or the mihomo rule steps, and (for
// mihomo) the custom DNS, into the configuration of the selected engine. The profile is read
// once and every step changes that one document (a script override alone works on text); the
// store is never changed. Runtime settings are applied afterwards, to the same document.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/convert/convert_error.h"
#include "korvalen/groups/group_injection.h"
#include "korvalen/render/config_document.h"
#include "korvalen/render/render_error.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::render {

// Script overrides of one rendering share this much time in all, however many there are, so
// that they add a bounded delay to a core start.
inline constexpr std::chrono::seconds kOverrideDeadline{5};

struct RenderedConfig {
  std::string text;                                  // mihomo: YAML; sing-box: JSON
  std::string profile_id;                            // the active profile that was rendered
  std::vector<groups::DegradedGroup> group_reports;  // of the custom-group step, unchanged
  bool operator==(const RenderedConfig&) const = default;
};

struct RenderedDocument {
  ConfigDocument document;                           // not yet written
  std::string profile_id;                            // the active profile that was rendered
  std::vector<groups::DegradedGroup> group_reports;  // of the custom-group step, unchanged
};

// render_config without the final write: the runtime settings go into the same document.
Result<RenderedDocument, RenderError> render_document(
    const store::StoreSchema& store, bool with_overrides,
    const std::filesystem::path& worker_executable);

// Renders the active profile for the store's engine. `with_overrides` false renders without any
// override (safe mode). Script overrides run `worker_executable` as their worker; the caller's
// thread blocks while they run, at most until the shared deadline. The first failing step ends
// rendering; no partial text is returned.
Result<RenderedConfig, RenderError> render_config(const store::StoreSchema& store,
                                                  bool with_overrides,
                                                  const std::filesystem::path& worker_executable);

// Whether the custom groups of `profile_id` still resolve against its (overridden) content: the
// custom-group reports, or the custom-group step's message. A profile without custom groups, an
// unknown profile, a failing override and every failure other than a custom-group message give
// an empty list.
Result<std::vector<groups::DegradedGroup>, std::string> check_profile_custom_groups(
    const store::StoreSchema& store, std::string_view profile_id, bool with_overrides,
    const std::filesystem::path& worker_executable);

// A refusal that names sections whose resolution semantics would be lost becomes
// SemanticsDropped; every other conversion error becomes InvalidYaml with its text, made now.
RenderError render_error_from_conversion(const convert::ConvertError& error);

}  // namespace korvalen::render
