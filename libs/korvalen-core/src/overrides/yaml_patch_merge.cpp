#include "korvalen/overrides/yaml_patch_merge.h"

#include <utility>

namespace korvalen::overrides {
namespace {

using yaml::Node;

// The value stored under `key`, added at the end (as null) when the mapping lacks it.
Node& member_at(Node& mapping, const Node& key) {
  for (auto& [member_key, member_value] : mapping.members()) {
    if (member_key == key) return member_value;
  }
  return mapping.members().emplace_back(key, Node()).second;
}

const Node* find_member(const Node& mapping, const Node& key) {
  for (const auto& [member_key, member_value] : mapping.members()) {
    if (member_key == key) return &member_value;
  }
  return nullptr;
}

}  // namespace

Result<std::string, yaml::YamlError> merge_yaml_patch(std::string_view config,
                                                      const yaml::Node& patch) {
  Node document = KV_TRY(yaml::read_yaml(config, yaml::kConfigReadLimits));
  if (!patch.is_null()) deep_merge_yaml(document, patch);
  return yaml::write_yaml(document);
}

void deep_merge_yaml(yaml::Node& base, const yaml::Node& patch) {
  if (!patch.is_mapping()) {
    base = patch;
    return;
  }
  if (!base.is_mapping()) base = Node::mapping();
  for (const auto& [key, value] : patch.members()) {
    const Node& key_value = key.untagged();
    if (key_value.is_string() && key_value.as_string().starts_with('+')) {
      const Node target = Node::string(key_value.as_string().substr(1));
      std::vector<Node> items = yaml_value_to_list(value);
      if (const Node* existing = find_member(base, target)) {
        std::vector<Node> kept = yaml_value_to_list(*existing);
        items.insert(items.end(), std::make_move_iterator(kept.begin()),
                     std::make_move_iterator(kept.end()));
      }
      member_at(base, target) = Node::sequence(std::move(items));
    } else if (value.untagged().is_mapping()) {
      // A key the base lacked is added as null, which the merge turns into a mapping just as
      // it turns any other non-mapping value into one.
      deep_merge_yaml(member_at(base, key), value);
    } else {
      member_at(base, key) = value;
    }
  }
}

std::vector<yaml::Node> yaml_value_to_list(const yaml::Node& value) {
  if (value.is_null()) return {};
  if (value.is_sequence()) return value.items();
  return {value};
}

std::string yaml_error_text(yaml::YamlError error) { return error.to_string(); }

}  // namespace korvalen::overrides
