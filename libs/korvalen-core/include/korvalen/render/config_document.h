#pragma once

// One configuration passed from the first render step to the last: read once, changed in place
// by each step, written once. The mihomo tree keeps the profile's own key order; the sing-box
// tree keeps its keys in ascending byte order, as sing-box output always is.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/render/render_error.h"
#include "korvalen/rules/inline_rule_lists.h"
#include "korvalen/store/settings_records.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {

// The error a write failure is reported as: that of the step that last changed the document,
// given the writer's own text.
using WriteFailure = std::function<RenderError(const std::string& writer_error)>;

struct ConfigDocument {
  store::EngineKind engine = store::EngineKind::Mihomo;
  yaml::Node mihomo;                    // engine mihomo
  yaml::SplicedLists mihomo_lists;      // mihomo: the rule-set entry lists the tree stands for
  nlohmann::json singbox;               // engine sing-box
  rules::InlineRuleLists inline_rules;  // sing-box: the rule-set entry lists the tree stands for
  // The text the tree was read from, given back as it is while no step has changed the tree.
  std::optional<std::string> unchanged_text;
  bool indented = false;  // sing-box: two-space indentation (as converted), else compact
  WriteFailure write_failure;

  // Records a change by a step whose write failures read as `failure`; sing-box text is then
  // written compact.
  void changed(WriteFailure failure);
};

// The configuration text: YAML for mihomo, JSON for sing-box.
Result<std::string, RenderError> write_config_document(const ConfigDocument& document);

}  // namespace korvalen::render
