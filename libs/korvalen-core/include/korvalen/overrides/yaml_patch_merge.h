#pragma once

// The one merge of a YAML patch into a configuration that every rendering step shares: parse
// the text, deep-merge the patch, write the text anew (comments and layout of the input are
// not kept).

#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::overrides {

// `config` with `patch` deep-merged into it. A null patch still re-writes the text.
Result<std::string, yaml::YamlError> merge_yaml_patch(std::string_view config,
                                                      const yaml::Node& patch);

// Merges `patch` into `base`:
// - a patch that is not a mapping (a tagged value is not one) replaces the base;
// - a base that is not a mapping becomes an empty mapping first;
// - a string key "+name" (a tag on the key ignored) sets "name" to the patch's items followed
//   by the items the base had there, so "+rules" puts rules in front;
// - a mapping value (its tag ignored for this test) merges into the base's value at that key,
//   which is created empty at the end when absent; so a tagged mapping replaces it after all;
// - any other value replaces the base's value at that key.
// A key already in the base keeps its position; a new key goes to the end. Keys are the same
// when they are equal as YAML values.
void deep_merge_yaml(yaml::Node& base, const yaml::Node& patch);

// Null: no items; a sequence: copies of its items; anything else: a copy of it alone.
std::vector<yaml::Node> yaml_value_to_list(const yaml::Node& value);

// The display text of a YAML reader or writer error.
std::string yaml_error_text(yaml::YamlError error);

}  // namespace korvalen::overrides
