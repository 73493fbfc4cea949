/*
 * Two functions here change a store: one edits the StoreSchema it is handed and leaves saving to
 * its caller, the other edits a copy of the live store and saves that copy itself. The rest only
 * compute. Node maps read from two profile texts are compared into the counts that a success
 * record can carry, and degraded groups become notice lines whose node lists are cut short.
 * Nothing is kept between calls.
 */
#include "updates/profile_update_steps.h"

#include <utility>

#include "app/script_worker_path.h"
#include "app/verified_save.h"
#include "korvalen/render/render_config.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/time/clock.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::desktop {
namespace {

constexpr std::size_t kListedNodes = 5;

std::string quoted_group_name(const std::string& name) {
  return store::english_messages() ? "\"" + name + "\"" : "「" + name + "」";
}

}  // namespace

// No value and an empty map mean different things: an empty "proxies" sequence gives an empty map,
// while one malformed element discards the whole text, so that no count is made from part of a
// list.
std::optional<NodeMap> collect_proxies_by_name(std::string_view text) {
  // The sorted tree has tags looked through already.
  auto document = yaml::read_yaml_sorted(text, yaml::kConfigReadLimits);
  if (!document || !document->is_object()) return std::nullopt;
  const auto proxies = document->find("proxies");
  if (proxies == document->end() || !proxies->is_array()) return std::nullopt;
  NodeMap nodes;
  for (nlohmann::json& node : *proxies) {
    if (!node.is_object()) return std::nullopt;
    const auto name = node.find("name");
    if (name == node.end() || !name->is_string()) return std::nullopt;
    // The key is copied out first because the name iterator points into the node that the next
    // line moves away.
    std::string key = name->get<std::string>();
    nodes.insert_or_assign(std::move(key), std::move(node));
  }
  return nodes;
}

// Matches by name alone, so a renamed node counts as one added and one removed. With A and B
// before, and C and an altered B after, the result is added 1, changed 1, removed 1.
store::NodeChanges count_node_changes(const NodeMap& before, const NodeMap& after) {
  store::NodeChanges changes;
  for (const auto& [name, node] : after) {
    const auto old = before.find(name);
    if (old == before.end()) {
      ++changes.added;
    } else if (old->second != node) {
      ++changes.changed;
    }
  }
  for (const auto& [name, node] : before) {
    if (!after.contains(name)) ++changes.removed;
  }
  return changes;
}

Result<void, std::string> apply_profile_content(const ProfileContent& content,
                                                store::StoreSchema& store) {
  // The content has to go in before the check, which works on this same store. When the check
  // fails the edits stay in the store, so the caller has to discard it.
  KV_TRY_VOID(store::set_profile_content(store.profiles, content.profile_id, content.content,
                                         content.updated_at, content.traffic));
  auto checked = render::check_profile_custom_groups(store, content.profile_id, !content.safe_mode,
                                                     script_worker_executable());
  if (!checked) return unexpected(std::move(checked).error());
  return {};
}

Result<void, std::string> record_profile_update_success(store::LoadedStore& live,
                                                        std::string_view profile_id,
                                                        std::optional<store::NodeChanges> changes) {
  // Editing a copy leaves the live store as it was when setting the outcome fails.
  store::StoreHandle candidate{live.handle.path, live.handle.store};
  KV_TRY_VOID(store::set_profile_last_update(
      candidate.store.profiles, profile_id,
      store::UpdateOutcome{true, changes, std::nullopt, now_unix_secs()}));
  return save_store_with_rollback(live, std::move(candidate), store::SnapshotPolicy::Skip);
}

std::string custom_group_warning_lines(const std::vector<groups::DegradedGroup>& entries) {
  std::string lines;
  for (const groups::DegradedGroup& entry : entries) {
    if (!lines.empty()) lines += '\n';
    const std::string name = quoted_group_name(entry.name);
    // The missing list tells the two kinds of skipped group apart: empty means the filter matched
    // nothing, otherwise the chosen nodes are gone.
    if (entry.skipped && entry.missing.empty()) {
      lines += name;
      lines += store::choose_message(": name filter matched no nodes; skipped this group",
                                     "：名称过滤未匹配到节点，已暂时跳过该组");
    } else if (entry.skipped) {
      lines += name + text::format({": all selected nodes are missing ({}); skipped this group",
                                    "：全部指定节点已失效（{}），已暂时跳过该组"},
                                   {format_node_list(entry.missing)});
    } else {
      lines += name + text::format({": skipped {} missing node(s) ({}); kept remaining available "
                                    "nodes",
                                    "：已跳过 {} 个失效节点（{}），保留其余可用节点"},
                                   {std::to_string(entry.missing.size()),
                                    format_node_list(entry.missing)});
    }
  }
  return lines;
}

// Seven names a to g give "a, b, c, d, e and 2 more" in English, while the Chinese text states the
// total, 7. Five or fewer are joined without a count, and an empty list gives an empty text.
std::string format_node_list(const std::vector<std::string>& names) {
  const std::string_view separator = store::choose_message(", ", "、");
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < kListedNodes; ++i) {
    if (i > 0) joined += separator;
    joined += names[i];
  }
  if (names.size() <= kListedNodes) return joined;
  // English counts the names left out, Chinese all of them.
  const std::size_t count = store::english_messages() ? names.size() - kListedNodes : names.size();
  return text::format({"{} and {} more", "{} 等共 {} 个"}, {joined, std::to_string(count)});
}

}  // namespace korvalen::desktop
