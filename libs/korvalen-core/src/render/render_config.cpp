#include "korvalen/render/render_config.h"

#include <algorithm>
#include <utility>

#include "../rules/rule_text.h"
#include "korvalen/convert/singbox_convert.h"
#include "korvalen/groups/source_nodes.h"
#include "korvalen/import/groups_and_flags.h"
#include "korvalen/json/json_error.h"
#include "korvalen/overrides/override_apply.h"
#include "korvalen/render/dns_settings.h"
#include "korvalen/rules/process_rules.h"
#include "korvalen/rules/rule_set_injection.h"
#include "korvalen/rules/user_rules.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {

namespace {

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
  for (const store::OverrideDef& override_def : store.overrides) {
    if (!override_def.enabled) continue;
    const auto& ids = profile.override_ids;
    if (std::find(ids.begin(), ids.end(), override_def.id) == ids.end()) continue;
    selected.push_back(&override_def);
  }
  return selected;
}

// Applies the selected overrides in turn under one deadline shared by all of them.
Result<std::string, RenderError> apply_overrides(
    std::string config, const std::vector<const store::OverrideDef*>& selected,
    const std::filesystem::path& worker_executable) {
  const overrides::Deadline deadline = std::chrono::steady_clock::now() + kOverrideDeadline;
  for (const store::OverrideDef* override_def : selected) {
    auto applied = overrides::apply_one_override(override_def->kind, override_def->content, config,
                                                 deadline, worker_executable);
    if (!applied) {
      return unexpected(RenderError::override_failed(override_def->id, override_def->name,
                                                     std::move(applied).error()));
    }
    config = std::move(*applied);
  }
  return config;
}

// An error text of a rule or DNS step.
template <typename T>
Result<T, RenderError> or_invalid_yaml(Result<T, std::string> result) {
  if (!result) return unexpected(render_error_from_text(std::move(result).error()));
  return std::move(*result);
}

// A Clash source has "proxies", or lacks an "outbounds" array; so does anything not a mapping.
bool is_clash_source(const nlohmann::json& document) {
  if (!document.is_object()) return true;
  if (document.contains("proxies")) return true;
  const auto outbounds = document.find("outbounds");
  return outbounds == document.end() || !outbounds->is_array();
}

Result<std::string, RenderError> native_singbox_text(const nlohmann::json& document,
                                                     const store::DnsSettings& dns) {
  if (dns.mode == store::DnsMode::Custom) {
    return unexpected(RenderError::invalid_yaml(
        text::pick({"Native sing-box configs do not support app-level custom DNS yet; inherit "
                    "the profile's DNS",
                    "原生 sing-box 配置暂不支持应用级自定义 DNS；请沿用配置中的 DNS"})));
  }
  auto text = rules::detail::dump_compact(document);
  if (!text) return unexpected(render_error_from_json(json::JsonError{"Serialize failed", {}}));
  return std::move(*text);
}

Result<std::string, RenderError> render_singbox(std::string config,
                                                const store::StoreSchema& store) {
  const auto document = yaml::read_yaml_sorted(config);
  if (!document) return unexpected(invalid_config_syntax());
  if (is_clash_source(*document)) {
    auto converted = convert::convert_to_singbox(config, store.engine.mixed_port,
                                                 store.engine.allow_lan, store.dns);
    if (!converted) return unexpected(render_error_from_conversion(converted.error()));
    config = std::move(*converted);
  } else {
    config = KV_TRY(native_singbox_text(*document, store.dns));
  }
  config = KV_TRY(or_invalid_yaml(rules::apply_rule_sets_singbox(config, store.rule_sets)));
  config = KV_TRY(or_invalid_yaml(rules::apply_user_rules(config, store.user_rules, true)));
  auto with_process_rules = rules::apply_process_rules_singbox(config, store.process_rules);
  if (!with_process_rules) return unexpected(render_error_from_json(with_process_rules.error()));
  return std::move(*with_process_rules);
}

// A mapping without "proxies" whose "outbounds", tags removed, is a sequence.
bool is_native_singbox_document(const yaml::Node& document) {
  const yaml::Node& root = document.untagged();
  if (!root.is_mapping() || root.find("proxies") != nullptr) return false;
  const yaml::Node* outbounds = root.find("outbounds");
  return outbounds != nullptr && outbounds->untagged().is_sequence();
}

Result<std::string, RenderError> render_mihomo(std::string config,
                                               const store::StoreSchema& store) {
  {
    const auto document = yaml::read_yaml(config);
    if (!document) return unexpected(invalid_config_syntax());
    if (is_native_singbox_document(*document)) {
      return unexpected(RenderError::native_singbox_on_mihomo());
    }
  }
  config = KV_TRY(or_invalid_yaml(rules::apply_rule_sets_mihomo(config, store.rule_sets)));
  config = KV_TRY(or_invalid_yaml(rules::apply_user_rules(config, store.user_rules, false)));
  auto with_process_rules = rules::apply_process_rules_mihomo(config, store.process_rules);
  if (!with_process_rules) return unexpected(render_error_from_yaml(with_process_rules.error()));
  return or_invalid_yaml(apply_custom_dns_mihomo(std::move(*with_process_rules), store.dns));
}

}  // namespace

RenderError render_error_from_conversion(const convert::ConvertError& error) {
  if (error.kind() == convert::ConvertError::Kind::DropsResolutionSemantics) {
    return RenderError::semantics_dropped(error.text(), error.hint());
  }
  return RenderError::invalid_yaml(convert::convert_error_message(error));
}

Result<RenderedConfig, RenderError> render_config(const store::StoreSchema& store,
                                                  bool with_overrides,
                                                  const std::filesystem::path& worker_executable) {
  const store::EngineKind engine = store.engine.engine;
  if (auto dns = validate_dns_settings(store.dns, engine); !dns) {
    return unexpected(render_error_from_text(std::move(dns).error()));
  }
  if (!store.active_profile) return unexpected(RenderError::no_active_profile());
  const std::string& profile_id = *store.active_profile;
  const store::Profile* profile = find_profile(store, profile_id);
  if (profile == nullptr) return unexpected(RenderError::active_profile_missing(profile_id));

  std::string config = profile->content;
  if (with_overrides) {
    config = KV_TRY(
        apply_overrides(std::move(config), select_overrides(store, *profile), worker_executable));
  }
  const bool native_singbox =
      engine == store::EngineKind::SingBox && groups::is_native_singbox_source(config);
  auto grouped =
      KV_TRY(import::apply_groups_and_flags(std::move(config), profile_id, store, native_singbox));

  RenderedConfig rendered;
  rendered.text = engine == store::EngineKind::SingBox
                      ? KV_TRY(render_singbox(std::move(grouped.config), store))
                      : KV_TRY(render_mihomo(std::move(grouped.config), store));
  rendered.profile_id = profile_id;
  rendered.group_reports = std::move(grouped.degraded);
  return rendered;
}

Result<std::vector<groups::DegradedGroup>, std::string> check_profile_custom_groups(
    const store::StoreSchema& store, std::string_view profile_id, bool with_overrides,
    const std::filesystem::path& worker_executable) {
  using Reports = std::vector<groups::DegradedGroup>;
  const bool owns_group = std::any_of(
      store.custom_groups.begin(), store.custom_groups.end(),
      [profile_id](const store::Group& group) { return group.profile_id == profile_id; });
  if (!owns_group) return Reports{};
  const store::Profile* profile = find_profile(store, profile_id);
  if (profile == nullptr) return Reports{};

  std::string config = profile->content;
  if (with_overrides) {
    auto applied =
        apply_overrides(std::move(config), select_overrides(store, *profile), worker_executable);
    if (!applied) return Reports{};
    config = std::move(*applied);
  }
  const bool native_singbox = groups::is_native_singbox_source(config);
  auto grouped =
      import::apply_groups_and_flags(std::move(config), profile_id, store, native_singbox);
  if (grouped) return std::move(grouped->degraded);
  if (grouped.error().kind() == RenderError::Kind::Message) {
    return unexpected(grouped.error().text());
  }
  return Reports{};
}

}  // namespace korvalen::render
