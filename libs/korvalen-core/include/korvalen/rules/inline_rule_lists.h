#pragma once

// The entry lists of the inline rule sets written into a sing-box configuration. They are held
// beside the tree, which has a placeholder in place of each list, and written straight into the
// configuration text: a list of 50,000 entries as JSON objects costs more to build and free
// than to write.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/rules/rule_set_source.h"

namespace korvalen::rules {

class InlineRuleLists {
 public:
  // Keeps a copy of `rules`; the value to put in the tree where their list goes. Placeholders are
  // values no reader makes (binary), so no profile value is ever taken for one.
  nlohmann::json add(const std::vector<HeadlessRule>& rules);
  // The same for a list made before, shared rather than copied.
  nlohmann::json add(std::shared_ptr<const HeadlessRuleList> rules);

  // `document` as JSON text, byte for byte what nlohmann::json::dump gives (compact, or with
  // `indented` as dump(2)) once each placeholder is replaced by its list of one-key objects
  // ({"domain": ["example.com"]}). A text that is not UTF-8 fails with the JSON writer's text.
  Result<std::string, std::string> write(const nlohmann::json& document, bool indented) const;

  bool empty() const { return lists_.empty(); }

 private:
  std::vector<std::shared_ptr<const HeadlessRuleList>> lists_;
};

}  // namespace korvalen::rules
