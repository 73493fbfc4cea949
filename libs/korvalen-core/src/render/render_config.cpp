/*
 * Turns the active profile of the store into a configuration for the chosen engine.
 * render_document checks the DNS settings, runs the profile's overrides, adds the custom groups,
 * and then converts or passes on the source and applies the rule steps; render_config writes the
 * result as text. Between steps the configuration stays a tree, and a step that changes it hands
 * over a function that words a later write error as that step's own. check_profile_custom_groups
 * runs the same front half just to report on the groups.
 */
#include "korvalen/render/render_config.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "korvalen/convert/singbox_convert.h"
#include "korvalen/groups/source_nodes.h"
#include "korvalen/import/groups_and_flags.h"
#include "korvalen/json/json_error.h"
#include "korvalen/overrides/override_apply.h"
#include "korvalen/overrides/script_error.h"
#include "korvalen/overrides/yaml_patch_merge.h"
#include "korvalen/render/dns_settings.h"
#include "korvalen/render/source_document.h"
#include "korvalen/rules/process_rules.h"
#include "korvalen/rules/rule_set_injection.h"
#include "korvalen/rules/user_rules.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {

namespace {

// The pointer refers into `store` and is null when no profile has the id.
const store::Profile* find_profile(const store::StoreSchema& store, std::string_view id) {
  const auto found = std::find_if(store.profiles.begin(), store.profiles.end(),
                                  [id](const store::Profile& profile) { return profile.id == id; });
  return found == store.profiles.end() ? nullptr : &*found;
}

// The enabled overrides bound to `profile`, in store order: the order and repeats of the
// profile's own list do not matter, and ids that name no override are ignored.
std::vector<const store::OverrideDef*> select_overrides(const store::StoreSchema& store,
                                                        const store::Profile& profile) {
  std::vector<const store::OverrideDef*> selected;
  // Walking the store's list, not the profile's, is what gives store order and takes each override
  // once. The pointers stay valid as long as `store` is not changed.
  for (const store::OverrideDef& override_def : store.overrides) {
    if (!override_def.enabled) continue;
    const auto& ids = profile.override_ids;
    if (std::find(ids.begin(), ids.end(), override_def.id) == ids.end()) continue;
    selected.push_back(&override_def);
  }
  return selected;
}

// Applies the selected overrides in turn under one deadline shared by all of them: a merge to
// the tree, a script to the text it stands as.
Result<void, RenderError> apply_overrides(SourceDocument& source,
                                          const std::vector<const store::OverrideDef*>& selected,
                                          const std::filesystem::path& worker_executable) {
  // Fixed once before the loop, so a slow override uses up the time of those after it. The steady
  // clock keeps it independent of changes to the system time.
  const overrides::Deadline deadline = std::chrono::steady_clock::now() + kOverrideDeadline;
  for (const store::OverrideDef* override_def : selected) {
    const auto failed = [override_def](std::string error) {
      return unexpected(
          RenderError::override_failed(override_def->id, override_def->name, std::move(error)));
    };
    if (override_def->kind != store::OverrideKind::Merge) {
      // A script needs text, so a tree changed by earlier merges has to be written first. If that
      // fails, the error comes from source.write_failure(), which the step that changed the tree
      // supplied, and not from this script.
      auto text = source.text();
      if (!text) return unexpected(source.write_failure()(text.error().to_string()));
      auto applied = overrides::apply_one_override(override_def->kind, override_def->content, *text,
                                                   deadline, worker_executable);
      if (!applied) return failed(std::move(applied).error());
      source.replace_text(std::move(*applied));
      continue;
    }
    // Scripts get the deadline passed in; a merge runs right here, so the time is checked before
    // it starts.
    if (std::chrono::steady_clock::now() >= deadline) {
      return failed(overrides::script_error_message(overrides::ScriptError::timeout()));
    }
    // The patch is read before the source, so a broken patch is reported ahead of a broken source.
    // A source that does not parse is charged to the first merge that needs its tree.
    auto patch = overrides::read_merge_patch(override_def->content);
    if (!patch) return failed(std::move(patch).error());
    auto tree = source.tree();
    if (!tree) return failed(overrides::yaml_error_text(tree.error()));
    // A null patch merges nothing, yet the source is still marked as changed below.
    if (!patch->is_null()) overrides::deep_merge_yaml(**tree, *patch);
    // The id and name are captured by value because this function can be called long after the
    // loop, when the finished document is written.
    source.changed([id = override_def->id, name = override_def->name](const std::string& error) {
      return RenderError::override_failed(id, name, error);
    });
  }
  return {};
}

// An error text of a rule or DNS step.
template <typename T>
Result<T, RenderError> or_invalid_yaml(Result<T, std::string> result) {
  if (!result) return unexpected(render_error_from_text(std::move(result).error()));
  return std::move(*result);
}

// A write failure reported with the writer's own text.
RenderError writer_text_failure(const std::string& error) {
  return RenderError::invalid_yaml(error);
}

// A write failure reported with a step's own text, in the language of the moment it is shown.
WriteFailure fixed_failure(text::Bilingual message) {
  return [message](const std::string&) { return RenderError::invalid_yaml(text::pick(message)); };
}

// A Clash source has "proxies", or lacks an "outbounds" array; so does anything not a mapping.
bool is_clash_source(const nlohmann::json& document) {
  if (!document.is_object()) return true;
  if (document.contains("proxies")) return true;
  const auto outbounds = document.find("outbounds");
  return outbounds == document.end() || !outbounds->is_array();
}

// A mapping without "proxies" whose "outbounds", tags removed, is a sequence.
bool is_native_singbox_document(const yaml::Node& document) {
  const yaml::Node& root = document.untagged();
  if (!root.is_mapping() || root.find("proxies") != nullptr) return false;
  const yaml::Node* outbounds = root.find("outbounds");
  return outbounds != nullptr && outbounds->untagged().is_sequence();
}

// The sorted tree of a native sing-box source, taking the source's tree over; nothing when the
// source is no such document.
std::optional<nlohmann::json> take_native_singbox(SourceDocument& source) {
  auto tree = source.tree();
  // These tests look at the tree without taking it, and they come before the move below because on
  // nullopt prepare_source goes on with the same source.
  if (!tree || !is_native_singbox_document(**tree) || !yaml::check_sorted_form(**tree)) {
    return std::nullopt;
  }
  auto sorted = yaml::to_sorted(std::move(**tree));
  if (!sorted) return std::nullopt;
  return std::move(*sorted);
}

Result<std::vector<groups::DegradedGroup>, RenderError> apply_native_groups(
    nlohmann::json& document, std::string_view profile_id, const store::StoreSchema& store) {
  // The groups are put into `document` first, and the clash check then needs to know which ones
  // were injected. An injection error becomes a Message, the kind that check_profile_custom_groups
  // passes on to its caller.
  auto injected = groups::inject_custom_groups_singbox(document, profile_id, store.custom_groups);
  if (!injected) return unexpected(RenderError::message(std::move(injected).error()));
  KV_TRY_VOID(import::check_native_group_name_clashes(document, profile_id, store.custom_groups,
                                                      injected->injected));
  return std::move(injected->degraded);
}

Result<void, RenderError> native_singbox_document(ConfigDocument& document, nlohmann::json native,
                                                  const store::DnsSettings& dns) {
  // A native configuration keeps its own DNS section, so custom DNS is refused before the tree is
  // taken over.
  if (dns.mode == store::DnsMode::Custom) {
    return unexpected(RenderError::invalid_yaml(
        text::pick({"Native sing-box configs do not support app-level custom DNS yet; inherit "
                    "the profile's DNS",
                    "原生 sing-box 配置暂不支持应用级自定义 DNS；请沿用配置中的 DNS"})));
  }
  document.singbox = std::move(native);
  // Marks the document as changed from the start, since it is written from the sorted tree and not
  // from the profile's text.
  document.changed([](const std::string&) {
    return render_error_from_json(json::JsonError{"Serialize failed", {}});
  });
  return {};
}

// The rule steps on the sorted tree of a sing-box configuration.
Result<void, RenderError> render_singbox_rules(ConfigDocument& document,
                                               const store::StoreSchema& store) {
  nlohmann::json& tree = document.singbox;
  // Each rule step edits the tree in place and returns whether it did. An unchanged tree keeps the
  // write failure of the step before it. The order is rule sets, user rules, process rules, with
  // each step working on the result of the last.
  if (KV_TRY(or_invalid_yaml(
          rules::apply_rule_sets_singbox(tree, store.rule_sets, document.inline_rules)))) {
    document.changed(fixed_failure(rules::kRuleSetEncodeFailed));
  }
  if (KV_TRY(or_invalid_yaml(rules::apply_user_rules_singbox(tree, store.user_rules)))) {
    // The same text fills both languages.
    document.changed(
        fixed_failure({rules::kUserRulesSerializeFailed, rules::kUserRulesSerializeFailed}));
  }
  auto with_process_rules = rules::apply_process_rules_singbox(tree, store.process_rules);
  if (!with_process_rules) return unexpected(render_error_from_json(with_process_rules.error()));
  if (*with_process_rules) {
    document.changed([](const std::string&) {
      return render_error_from_json(json::JsonError{"Serialize failed", {}});
    });
  }
  return {};
}

// A Clash source converted, or a native one passed on.
Result<void, RenderError> render_singbox(ConfigDocument& document, SourceDocument& source,
                                         const store::StoreSchema& store) {
  auto tree = source.tree();
  if (!tree) return unexpected(invalid_config_syntax());
  // Takes the tree out of the source, which must not be read after this.
  auto sorted = yaml::to_sorted(std::move(**tree));
  if (!sorted) return unexpected(invalid_config_syntax());
  // take_native_singbox may have declined this source, so the kind is decided again on the sorted
  // tree. A native document returns here without the `indented` mark that a converted one gets.
  if (!is_clash_source(*sorted)) {
    return native_singbox_document(document, std::move(*sorted), store.dns);
  }
  // The DNS settings go into the conversion itself, so no separate DNS step follows for sing-box.
  // render_document has validated them by now.
  auto converted = convert::convert_document_to_singbox(std::move(*sorted), store.engine.mixed_port,
                                                        store.engine.allow_lan, store.dns);
  if (!converted) return unexpected(render_error_from_conversion(converted.error()));
  document.singbox = std::move(*converted);
  document.changed([](const std::string& error) {
    return render_error_from_conversion(convert::ConvertError::parse("json: " + error));
  });
  document.indented = true;
  return {};
}

Result<void, RenderError> render_mihomo(ConfigDocument& document, SourceDocument& source,
                                        const store::StoreSchema& store) {
  auto tree = source.tree();
  if (!tree) return unexpected(invalid_config_syntax());
  // Native sing-box sources end up here when the engine is mihomo, because prepare_source was told
  // not to take them.
  if (is_native_singbox_document(**tree)) {
    return unexpected(RenderError::native_singbox_on_mihomo());
  }
  // If the text still matches the tree, it is kept so that a configuration no later step changes
  // can go out as it stands. Otherwise the document inherits the write failure of the last step
  // that changed the source.
  if (source.text_current()) {
    document.unchanged_text = std::move(source.current_text());
  } else {
    document.write_failure = source.write_failure();
  }
  // From here on the steps work on the document's own tree through `root`; the source has been
  // emptied.
  document.mihomo = std::move(**tree);
  yaml::Node& root = document.mihomo;
  if (KV_TRY(or_invalid_yaml(rules::apply_rule_sets_mihomo(root, store.rule_sets, &document.mihomo_lists)))) {
    document.changed(fixed_failure(rules::kRuleSetEncodeFailed));
  }
  if (KV_TRY(or_invalid_yaml(rules::apply_user_rules_mihomo(root, store.user_rules)))) {
    document.changed(
        fixed_failure({rules::kUserRulesSerializeFailed, rules::kUserRulesSerializeFailed}));
  }
  auto with_process_rules = rules::apply_process_rules_mihomo(root, store.process_rules);
  if (!with_process_rules) return unexpected(render_error_from_yaml(with_process_rules.error()));
  if (*with_process_rules) document.changed(writer_text_failure);
  // Runs after the rule steps because it takes its policy from the first MATCH or FINAL rule in
  // "rules" as they left it.
  if (KV_TRY(or_invalid_yaml(apply_custom_dns_mihomo(root, store.dns)))) {
    document.changed(writer_text_failure);
  }
  return {};
}

// The source after its overrides, with the custom groups (and for a Clash source, the flags).
struct PreparedSource {
  std::optional<nlohmann::json> native;  // a native sing-box source, as its sorted tree
  std::vector<groups::DegradedGroup> degraded;
};

Result<PreparedSource, RenderError> prepare_source(SourceDocument& source,
                                                   std::string_view profile_id,
                                                   const store::StoreSchema& store,
                                                   bool native_allowed) {
  PreparedSource prepared;
  // With native_allowed false a native source takes the Clash route below, and render_mihomo then
  // refuses it with its own error.
  if (native_allowed) prepared.native = take_native_singbox(source);
  if (prepared.native) {
    prepared.degraded = KV_TRY(apply_native_groups(*prepared.native, profile_id, store));
  } else {
    prepared.degraded = KV_TRY(import::apply_groups_and_flags(source, profile_id, store));
  }
  return prepared;
}

}  // namespace

// Dropped resolution semantics keep their text and hint apart; other kinds are flattened into one
// invalid-YAML message.
RenderError render_error_from_conversion(const convert::ConvertError& error) {
  if (error.kind() == convert::ConvertError::Kind::DropsResolutionSemantics) {
    return RenderError::semantics_dropped(error.text(), error.hint());
  }
  return RenderError::invalid_yaml(convert::convert_error_message(error));
}

Result<RenderedDocument, RenderError> render_document(
    const store::StoreSchema& store, bool with_overrides,
    const std::filesystem::path& worker_executable) {
  const store::EngineKind engine = store.engine.engine;
  // Checked before the profile is looked up, so a bad DNS setting is reported even when no profile
  // is active, and no override script runs for settings that cannot be rendered.
  if (auto dns = validate_dns_settings(store.dns, engine); !dns) {
    return unexpected(render_error_from_text(std::move(dns).error()));
  }
  if (!store.active_profile) return unexpected(RenderError::no_active_profile());
  const std::string& profile_id = *store.active_profile;
  const store::Profile* profile = find_profile(store, profile_id);
  if (profile == nullptr) return unexpected(RenderError::active_profile_missing(profile_id));

  SourceDocument source(profile->content);
  // Overrides come before the groups, so the groups are added to what the overrides produced.
  if (with_overrides) {
    KV_TRY_VOID(apply_overrides(source, select_overrides(store, *profile), worker_executable));
  }
  // Must precede the branches below: whether `native` is set decides which of them runs.
  PreparedSource prepared =
      KV_TRY(prepare_source(source, profile_id, store, engine == store::EngineKind::SingBox));

  RenderedDocument rendered;
  rendered.document.engine = engine;
  // This branch implies the sing-box engine, since native sources are taken for no other.
  if (prepared.native) {
    KV_TRY_VOID(native_singbox_document(rendered.document, std::move(*prepared.native), store.dns));
    KV_TRY_VOID(render_singbox_rules(rendered.document, store));
  } else if (engine == store::EngineKind::SingBox) {
    KV_TRY_VOID(render_singbox(rendered.document, source, store));
    KV_TRY_VOID(render_singbox_rules(rendered.document, store));
  } else {
    KV_TRY_VOID(render_mihomo(rendered.document, source, store));
  }
  rendered.profile_id = profile_id;
  rendered.group_reports = std::move(prepared.degraded);
  return rendered;
}

Result<RenderedConfig, RenderError> render_config(const store::StoreSchema& store,
                                                  bool with_overrides,
                                                  const std::filesystem::path& worker_executable) {
  RenderedDocument rendered = KV_TRY(render_document(store, with_overrides, worker_executable));
  RenderedConfig config;
  // Write errors surface here, worded by the failure function that the document carries.
  config.text = KV_TRY(write_config_document(rendered.document));
  config.profile_id = std::move(rendered.profile_id);
  config.group_reports = std::move(rendered.group_reports);
  return config;
}

// Returns an error just for failures of kind Message. A missing profile, failing overrides and
// other render errors give an empty report, since they say nothing about the groups themselves.
Result<std::vector<groups::DegradedGroup>, std::string> check_profile_custom_groups(
    const store::StoreSchema& store, std::string_view profile_id, bool with_overrides,
    const std::filesystem::path& worker_executable) {
  using Reports = std::vector<groups::DegradedGroup>;
  // Comes first so that a profile without custom groups costs no parsing and no script run.
  if (!groups::has_custom_groups(store.custom_groups, profile_id)) return Reports{};
  const store::Profile* profile = find_profile(store, profile_id);
  if (profile == nullptr) return Reports{};

  SourceDocument source(profile->content);
  if (with_overrides &&
      !apply_overrides(source, select_overrides(store, *profile), worker_executable)) {
    return Reports{};
  }
  // Native sources are allowed whatever engine is selected, so their groups are checked by the
  // sing-box rules even while mihomo is chosen.
  auto prepared = prepare_source(source, profile_id, store, true);
  if (prepared) return std::move(prepared->degraded);
  if (prepared.error().kind() == RenderError::Kind::Message) {
    return unexpected(prepared.error().text());
  }
  return Reports{};
}

}  // namespace korvalen::render
