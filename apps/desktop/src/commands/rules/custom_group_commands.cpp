// custom_groups_get, preview_custom_group and custom_groups_set.

#include "commands/rules/custom_group_commands.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "app/script_worker_path.h"
#include "commands/rules/rules_commands.h"
#include "korvalen/groups/group_members.h"
#include "korvalen/groups/group_validation.h"
#include "korvalen/groups/source_nodes.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/render/render_config.h"
#include "korvalen/render/render_error.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/store/settings_records.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/hex.h"
#include "korvalen/text/unicode.h"
#include "korvalen/yaml/yaml.h"
#include "notifications/notice_store.h"
#include "transaction/config_change.h"

namespace korvalen::desktop {
namespace {

using text::Bilingual;

// Serves the commands that list, preview and save custom proxy groups against the active profile's
// rendered source. The listing hands out a digest of the settings that shape that source; preview
// and save send it back and are refused if it no longer matches. Preview renders a trial copy of
// the store and leaves the live one alone. Saving runs `merge_custom_groups` as a config mutation,
// which checks removals, then additions and edits, then renders the whole result before reporting
// success. `load_group_source` supplies the nodes and names that these checks share.
constexpr Bilingual kSourceUnusable{"Current profile cannot be parsed or is not a Clash inline proxy config",
                                    "当前来源无法解析或不是 Clash 内联节点配置"};
constexpr Bilingual kInvalidSource{"Invalid source profile", "来源配置无效"};
constexpr Bilingual kSourceInactive{"Source is inactive or removed", "来源未激活或已移除"};
// Preview's answer to a stale digest or a draft of another profile; saving uses `kGroupsChanged`
// instead, because it also compares the group list.
constexpr Bilingual kSourceChanged{"Source changed; please reload", "来源已变化，请刷新"};
constexpr Bilingual kCannotRender{"Current core cannot render this group or configuration equivalently",
                                  "当前内核不能等价渲染此组或现有配置"};
constexpr const char* kPreviewEncodingFailed = "Preview encoding failed";
constexpr Bilingual kGroupsChanged{"Source or groups changed; please reload",
                                   "来源或组列表已变化，请刷新"};
constexpr Bilingual kSourceReferences{
    "Source configuration still references this group and cannot remove or rename it",
    "来源配置可能仍引用此组，不能删除或重命名"};
constexpr Bilingual kRuleReferences{
    "Group is still referenced by routing rules and cannot be removed or renamed",
    "组仍被分流规则引用，不能删除或重命名"};
constexpr Bilingual kActivateSource{"Activate this group's source profile first",
                                    "请先激活该组来源"};
constexpr Bilingual kNotApplied{"Custom group could not be applied; existing configuration preserved",
                                "自定义组无法应用，原配置保留"};

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return text::encode_hex(digest);
}

// Always writes the three keys, with `error` as null on success, so a reader can test the value
// without checking that the key exists.
CommandValue resolution_json(const groups::GroupResolution& resolution) {
  CommandValue value;
  value["members"] = resolution.members;
  value["missing"] = resolution.missing;
  value["error"] = resolution.error ? CommandValue(*resolution.error) : CommandValue(nullptr);
  return value;
}

// Carries an error in the same shape as a real resolution, with no members and nothing missing, so
// callers need no separate error path.
groups::GroupResolution failed_resolution(std::string error) {
  return {{}, {}, std::move(error)};
}

// Goes through the store's own group writer and parses the text back, so the reply has the field
// layout that `store::write_group` defines and no second mapping has to be kept in step.
CommandValue groups_json(const std::vector<store::Group>& list) {
  json::JsonWriter writer(json::Layout::Compact);
  json::write_array(writer, list, store::write_group);
  return CommandValue::parse(writer.take());
}

Result<std::vector<store::Group>, CommandFailure> group_list_argument(CommandArgs& args,
                                                                    std::string_view key) {
  return args.read<std::vector<store::Group>>(
      key, [](json::Value& value, std::vector<store::Group>& out) -> Result<void, json::JsonError> {
        auto read = store::deserialize_custom_groups(value, json::Source::Argument);
        if (!read) return unexpected(std::move(read).error());
        out = std::move(read).value();
        return {};
      });
}

// False for every group while no profile is active, so in that state each listed group is reported
// inactive and no new or edited group can be saved.
bool is_active_source(const store::StoreSchema& store, const store::Group& group) {
  return store.active_profile && group.profile_id == *store.active_profile;
}

CommandResult custom_groups_get(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(rules_app_state(context));
  // The lock is a temporary that lasts just for this statement: the schema is copied under it, and
  // the rendering and resolving below work on the copy without holding up other users of the
  // store.
  const store::StoreSchema copy = state->store.lock()->handle.store;
  const bool safe_mode = state->safe_mode.load();
  const auto source = load_group_source(copy, safe_mode);
  // Stays an empty array when the source or its node list fails; `error` then holds the reason,
  // and the rest of the reply is still filled in.
  CommandValue candidates = CommandValue::array();
  CommandValue error = nullptr;
  if (!source) {
    error = source.error();
  } else if (auto nodes = groups::list_source_nodes(*source)) {
    candidates = *nodes;
  } else {
    error = nodes.error();
  }
  CommandValue resolutions = CommandValue::array();
  // Yields one entry per stored group, in stored order, as a pair of id and resolution. A group of
  // another profile is not resolved, since the loaded source belongs to the active one; a failed
  // source load is repeated as the error of each active group.
  for (const store::Group& group : copy.custom_groups) {
    groups::GroupResolution resolution;
    if (!is_active_source(copy, group)) {
      resolution = failed_resolution(text::pick(kSourceInactive));
    } else if (source) {
      resolution = groups::resolve_custom_group_members(*source, group);
    } else {
      resolution = failed_resolution(source.error());
    }
    resolutions.push_back({group.id, resolution_json(resolution)});
  }
  CommandValue sources = CommandValue::array();
  for (const store::Profile& profile : copy.profiles) sources.push_back({profile.id, profile.name});
  // Stays null when the active id matches no stored profile, so the reply can carry a `profile_id`
  // beside a null `profile_name`.
  const store::Profile* active =
      copy.active_profile ? store::find_profile(copy.profiles, *copy.active_profile) : nullptr;

  CommandValue reply;
  reply["sources"] = std::move(sources);
  reply["groups"] = groups_json(copy.custom_groups);
  reply["profile_id"] = copy.active_profile ? CommandValue(*copy.active_profile) : nullptr;
  reply["profile_name"] = active ? CommandValue(active->name) : nullptr;
  reply["candidates"] = std::move(candidates);
  // The token that the preview and save commands expect back as `sourceContext`.
  reply["context"] = source_context_digest(copy, safe_mode);
  reply["error"] = std::move(error);
  reply["resolutions"] = std::move(resolutions);
  return reply;
}

// The members of the group named `name` as the rendered configuration writes them; none when
// the configuration has no such group.
std::optional<std::vector<std::string>> rendered_members(const nlohmann::json& config,
                                                         const std::string& name) {
  // Returns the first object in `section` whose `field` is a string equal to the name. A missing
  // section, a section that is not an array and malformed entries all count as no match.
  const auto find_entry = [&config, &name](const char* section,
                                           const char* field) -> const nlohmann::json* {
    const auto list = config.find(section);
    if (list == config.end() || !list->is_array()) return nullptr;
    for (const nlohmann::json& entry : *list) {
      if (!entry.is_object()) continue;
      const auto key = entry.find(field);
      if (key != entry.end() && key->is_string() && key->get_ref<const std::string&>() == name) {
        return &entry;
      }
    }
    return nullptr;
  };
  if (!config.is_object()) return std::nullopt;
  // Tries the mihomo layout first (`proxy-groups` keyed by `name`), then the sing-box one
  // (`outbounds` keyed by `tag`), so the caller need not say which engine was rendered.
  const nlohmann::json* entry = find_entry("proxy-groups", "name");
  if (entry == nullptr) entry = find_entry("outbounds", "tag");
  if (entry == nullptr) return std::nullopt;
  std::vector<std::string> members;
  auto list = entry->find("proxies");
  if (list == entry->end()) list = entry->find("outbounds");
  // A group found without a usable member list gives an empty vector, not nullopt; the preview
  // then shows no members instead of falling back to the resolved ones.
  if (list == entry->end() || !list->is_array()) return members;
  for (const nlohmann::json& member : *list) {
    if (member.is_string()) members.push_back(member.get<std::string>());
  }
  return members;
}

// Splits failures in two: a stale context, an unusable source or unreadable output fails the
// command, while a problem with the draft itself comes back as a normal reply with `error` set,
// which an editor can show beside the draft.
CommandResult preview_custom_group(CommandContext& context, CommandArgs& args) {
  const auto draft = KV_TRY(args.read<store::Group>(
      "draft", [](json::Value& value, store::Group& out) -> Result<void, json::JsonError> {
        auto read = store::deserialize_group(value);
        if (!read) return unexpected(std::move(read).error());
        out = std::move(read).value();
        return {};
      }));
  const auto source_context = KV_TRY(args.required<std::string>("sourceContext"));
  const auto state = KV_TRY(rules_app_state(context));
  const store::StoreSchema copy = state->store.lock()->handle.store;
  const bool safe_mode = state->safe_mode.load();
  const auto fail = [](std::string text) { return unexpected(CommandFailure::text(std::move(text))); };

  // The digest does not cover custom groups, so a change to other groups since the listing does
  // not block a preview.
  if (source_context_digest(copy, safe_mode) != source_context || !is_active_source(copy, draft)) {
    return fail(text::pick(kSourceChanged));
  }
  // Swaps the draft in for the stored group of the same id, or adds it when the id is new. It ends
  // up last either way: stored a, b, c with a draft of b gives a, c, b. Only the trial copy sees
  // this order.
  std::vector<store::Group> candidate_groups;
  for (const store::Group& group : copy.custom_groups) {
    if (group.id != draft.id) candidate_groups.push_back(group);
  }
  candidate_groups.push_back(draft);
  if (auto valid = groups::validate_custom_groups(candidate_groups); !valid) {
    return resolution_json(failed_resolution(valid.error()));
  }
  const auto source = load_group_source(copy, safe_mode);
  if (!source) return fail(source.error());
  groups::GroupResolution resolution = groups::resolve_custom_group_members(*source, draft);
  if (resolution.error) return resolution_json(resolution);

  // Unlike `load_group_source`, the trial keeps the chosen engine and the custom groups, so this
  // render shows whether the current core can express the draft.
  store::StoreSchema trial = copy;
  trial.custom_groups = std::move(candidate_groups);
  const auto rendered = render_store_text(trial, !safe_mode);
  if (!rendered) {
    return resolution_json({{}, resolution.missing, text::pick(kCannotRender)});
  }
  const auto config = yaml::read_yaml_sorted(*rendered);
  if (!config) return fail(kPreviewEncodingFailed);
  // Prefers the members actually written to the configuration, which may differ from the resolved
  // ones; the resolved list stands if the rendered text has no entry of that name.
  if (auto members = rendered_members(*config, draft.name)) resolution.members = std::move(*members);
  return resolution_json({resolution.members, resolution.missing, std::nullopt});
}

// Resolves the degraded-groups notice of the active profile once its groups apply cleanly.
void resolve_degraded_notice(App& app, AppState& state) {
  const std::optional<std::string> active = state.store.lock()->handle.store.active_profile;
  if (!active) return;
  bool clean = false;
  {
    // The inner scope releases the store lock before the notice is resolved. A check that fails,
    // as well as one that returns notes, leaves the notice in place.
    const auto live = state.store.lock();
    const auto notes = render::check_profile_custom_groups(
        live->handle.store, *active, !state.safe_mode.load(), script_worker_executable());
    clean = notes && notes->empty();
  }
  if (clean) resolve_notices_by_key(app, "custom-groups-degraded-" + *active);
}

CommandResult custom_groups_set(CommandContext& context, CommandArgs& args) {
  const auto expected = KV_TRY(group_list_argument(args, "expected"));
  const auto new_groups = KV_TRY(group_list_argument(args, "groups"));
  const auto source_context = KV_TRY(args.required<std::string>("sourceContext"));
  const auto state = KV_TRY(rules_app_state(context));
  AppState& live = *state;
  // Captures the arguments by reference, so it must not outlive this call. The safe-mode flag is
  // passed as the atomic itself, so each run of the merge reads its current value and not one
  // taken when the command began.
  const ConfigMutation merge = [&](store::StoreSchema& store) {
    return merge_custom_groups(expected, new_groups, source_context, live.safe_mode, store);
  };
  if (auto changed = run_config_change(context.app, live, {merge, merge}); !changed) {
    return unexpected(CommandFailure::text(changed.error()));
  }
  resolve_degraded_notice(context.app, live);
  return nullptr;
}

// Whether the source still names `name`: as a member of one of its proxy groups, or as a
// comma-separated field of one of its rules.
bool source_references(const nlohmann::json& source, const std::string& name) {
  // Errs towards reporting a reference: any field of a rule counts, not just its target.
  if (!source.is_object()) return false;
  if (const auto groups = source.find("proxy-groups"); groups != source.end() && groups->is_array()) {
    for (const nlohmann::json& group : *groups) {
      if (!group.is_object()) continue;
      const auto members = group.find("proxies");
      if (members == group.end() || !members->is_array()) continue;
      for (const nlohmann::json& member : *members) {
        if (member.is_string() && member.get_ref<const std::string&>() == name) return true;
      }
    }
  }
  const auto rules = source.find("rules");
  if (rules == source.end() || !rules->is_array()) return false;
  for (const nlohmann::json& rule : *rules) {
    if (!rule.is_string()) continue;
    std::string_view rest = rule.get_ref<const std::string&>();
    // Walks the fields one comma at a time and trims each. For "MATCH, Auto" the first field is
    // "MATCH"; six characters are dropped, and the rest, " Auto", trims to "Auto" and matches. The
    // last field has no comma, so it is compared before the loop ends.
    while (true) {
      const std::size_t comma = rest.find(',');
      if (text::trim_unicode(rest.substr(0, comma)) == name) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Process rules count whether or not they are enabled, while user rules and rule sets count only
// when enabled, so a disabled one does not stop its target group from being removed or renamed.
bool rules_reference(const store::StoreSchema& store, const std::string& name) {
  return std::any_of(store.process_rules.begin(), store.process_rules.end(),
                     [&name](const auto& rule) { return rule.target == name; }) ||
         std::any_of(store.user_rules.begin(), store.user_rules.end(),
                     [&name](const auto& rule) { return rule.enabled && rule.target == name; }) ||
         std::any_of(store.rule_sets.begin(), store.rule_sets.end(),
                     [&name](const auto& set) { return set.enabled && set.target == name; });
}

}  // namespace

// Covers the active id, every profile and override, the engine and DNS settings, and safe mode, so
// editing even an inactive profile invalidates a token. Custom groups and routing rules are left
// out; saving compares the group list separately. Adding or reordering a field here changes every
// digest.
std::string source_context_digest(const store::StoreSchema& store, bool safe_mode) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_array();
  if (store.active_profile) {
    writer.string(*store.active_profile);
  } else {
    writer.null();
  }
  json::write_array(writer, store.profiles, store::write_profile);
  json::write_array(writer, store.overrides, store::write_override);
  store::write_engine_config(writer, store.engine);
  store::write_dns_settings(writer, store.dns);
  writer.boolean(safe_mode);
  writer.end_array();
  return sha256_hex(writer.take());
}

Result<nlohmann::json, std::string> load_group_source(const store::StoreSchema& store,
                                                      bool safe_mode) {
  store::StoreSchema copy = store;
  // Without the custom groups, what is rendered is the source alone, so a group's own entry cannot
  // make it look referenced by the source.
  copy.custom_groups.clear();
  // Forces the mihomo layout whatever engine is chosen, because `source_references` reads
  // `proxy-groups` and `rules`.
  copy.engine.engine = store::EngineKind::Mihomo;
  copy.engine.flag_emoji = false;
  const auto rendered = render_store_text(copy, !safe_mode);
  if (!rendered) return unexpected(text::pick(kSourceUnusable));
  auto document = yaml::read_yaml_sorted(*rendered);
  if (!document) return unexpected(text::pick(kInvalidSource));
  return std::move(*document);
}

// Replaces the stored list only if it still equals `expected` and the digest matches, so an edit
// based on an outdated view is refused instead of overwriting newer groups. The checks before the
// assignment leave `store` untouched.
Result<void, std::string> merge_custom_groups(const std::vector<store::Group>& expected,
                                              const std::vector<store::Group>& groups,
                                              const std::string& source_context,
                                              const std::atomic<bool>& safe_mode_flag,
                                              store::StoreSchema& store) {
  // Read once, so the digest, the source and the final render all see the same mode even if the
  // flag flips meanwhile.
  const bool safe_mode = safe_mode_flag.load();
  KV_TRY_VOID(groups::validate_custom_groups(groups));
  if (store.custom_groups != expected || source_context_digest(store, safe_mode) != source_context) {
    return unexpected(text::pick(kGroupsChanged));
  }
  // A failed load is not returned at once: removals can still go ahead, without the source
  // reference check, and only a new or edited group needs the source.
  const auto source = load_group_source(store, safe_mode);
  for (const store::Group& stored : store.custom_groups) {
    // Rules and sources refer to groups by name, so keeping the id is not enough. Renaming "Auto"
    // to "Fast" under the same id, or moving the group to another profile, is checked like a
    // removal of "Auto".
    const bool survives = std::any_of(groups.begin(), groups.end(), [&stored](const auto& g) {
      return g.id == stored.id && g.name == stored.name && g.profile_id == stored.profile_id;
    });
    if (survives) continue;
    if (source && source_references(*source, stored.name)) {
      return unexpected(text::pick(kSourceReferences));
    }
    if (rules_reference(store, stored.name)) return unexpected(text::pick(kRuleReferences));
  }
  for (const store::Group& group : groups) {
    // Compares whole groups, so untouched groups of inactive profiles pass through without being
    // resolved, while any edited field brings the active-source check into play.
    const bool unchanged =
        std::find(store.custom_groups.begin(), store.custom_groups.end(), group) !=
        store.custom_groups.end();
    if (unchanged) continue;
    if (!is_active_source(store, group)) return unexpected(text::pick(kActivateSource));
    if (!source) return unexpected(text::pick(kSourceUnusable));
    const groups::GroupResolution resolution = groups::resolve_custom_group_members(*source, group);
    if (resolution.error) return unexpected(*resolution.error);
  }
  // Must come before the render, which reads the new list from `store`. An error after this point
  // leaves the new groups in `store`, so a caller that wants the old list has to discard this
  // copy.
  store.custom_groups = groups;
  // With no active profile there is nothing to render. New and edited groups were refused above,
  // so only removals and reordering get this far.
  if (!store.active_profile) return {};
  const auto rendered = render::render_config(store, !safe_mode, script_worker_executable());
  if (rendered) return {};
  // An error of kind Message has text of its own to show; the other kinds are reduced to the
  // general notice.
  if (rendered.error().kind() == render::RenderError::Kind::Message) {
    return unexpected(render::render_error_message(rendered.error()));
  }
  return unexpected(text::pick(kNotApplied));
}

// These strings are the names callers dispatch by, so renaming one breaks its callers even though
// the code still compiles.
void register_custom_group_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("custom_groups_get", custom_groups_get);
  dispatcher.register_command("preview_custom_group", preview_custom_group);
  dispatcher.register_command("custom_groups_set", custom_groups_set);
}

}  // namespace korvalen::desktop
