// The one road every new profile takes: the source is downloaded or converted holding no lock,
// the record passes the compatibility gate against the current settings, and the store is saved
// with a rollback and a read-back when the save fails.

#include <utility>

#include "app/script_worker_path.h"
#include "app/uuid.h"
#include "app/verified_save.h"
#include "commands/profiles/profile_commands.h"
#include "korvalen/import/profile_content.h"
#include "korvalen/import/subscription_content.h"
#include "korvalen/import/subscription_fetch.h"
#include "korvalen/render/render_config.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/time/clock.h"

namespace korvalen::desktop {
namespace {

bool is_subscription_url(std::string_view source) {
  return source.starts_with("https://") || source.starts_with("http://");
}

// The last path segment of the URL, cut at its query; the default name when that is empty.
std::string name_from_url(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  name = name.substr(0, name.find('?'));
  if (name.empty()) return text::pick({"Subscription", "订阅"});
  return std::string(name);
}

store::Profile new_profile(store::ProfileKind kind, std::string name, std::string content) {
  store::Profile profile;
  profile.id = uuid_v4_simple();
  profile.name = std::move(name);
  profile.kind = kind;
  profile.content = std::move(content);
  profile.last_updated = now_unix_secs();
  return profile;
}

// The package slot first, then the configuration mutex: adding waits for a profile update's
// storing phase and for the package commands.
Result<store::Profile, std::string> save_new_profile(AppState& state, store::Profile profile) {
  const auto package = state.package_slot.lock();
  auto live = state.store.lock();
  KV_TRY_VOID(save_store_with_rollback(*live, profile));
  return profile;
}

// What mihomo itself refuses when it starts, which rendering does not see.
Result<void, std::string> check_mihomo_start(const store::StoreSchema& store,
                                             const store::Profile& profile) {
  if (store.engine.engine != store::EngineKind::Mihomo) return {};
  const auto unknown = import::unknown_shadowsocks_cipher(profile.content);
  if (!unknown) return {};
  return unexpected(text::format(
      {"Profile is incompatible with mihomo and was not imported: node \"{}\" uses the "
       "Shadowsocks cipher \"{}\", which mihomo does not know",
       "配置与 mihomo 不兼容，未导入：节点「{}」使用的 Shadowsocks 加密方式「{}」mihomo 不支持"},
      {unknown->node, unknown->cipher}));
}

}  // namespace

Result<void, std::string> check_profile_compatibility(const store::StoreSchema& store,
                                                      const store::Profile& profile) {
  store::StoreSchema copy = store;
  copy.profiles.push_back(profile);
  copy.active_profile = profile.id;
  const auto rendered = render::render_config(copy, true, script_worker_executable());
  if (rendered) return check_mihomo_start(copy, profile);
  if (copy.engine.engine == store::EngineKind::SingBox) {
    // The converter's own reason goes with it: which group, node or rule it cannot keep.
    return unexpected(text::pick({"Current sing-box converter cannot preserve this profile; "
                                  "switch to mihomo or remove unsupported features",
                                  "当前 sing-box 转换能力无法保留此配置；请使用 mihomo "
                                  "或移除不支持的功能"}) +
                      ": " + render::render_error_message(rendered.error()));
  }
  return unexpected(text::pick({"Profile is incompatible with current mihomo settings and was "
                                "not imported; check the profile and DNS settings",
                                "配置与当前 mihomo 设置不兼容，未导入；请检查配置和 DNS 设置"}));
}

Result<void, std::string> save_store_with_rollback(store::LoadedStore& live,
                                                   const store::Profile& profile) {
  store::StoreHandle candidate{live.handle.path, live.handle.store};
  KV_TRY_VOID(check_profile_compatibility(candidate.store, profile));
  if (store::find_profile(candidate.store.profiles, profile.id)) {
    return unexpected("profile " + profile.id + " already exists");
  }
  if (!candidate.store.active_profile) candidate.store.active_profile = profile.id;
  candidate.store.profiles.push_back(profile);
  return save_store_with_rollback(live, std::move(candidate));
}

Result<store::Profile, std::string> create_profile_record(AppState& state, const std::string& name,
                                                          const std::string& content) {
  auto converted = import::parse_subscription_content(content);
  if (!converted) {
    // A text that does not read as YAML says so itself ("not valid YAML: line 3 column 5: ..."),
    // after the file's name where it came from a file.
    const store::CoreError& error = converted.error();
    if (error.kind() == store::CoreError::Kind::Yaml) return unexpected(error.cause_string());
    return unexpected(error.to_string());
  }
  return save_new_profile(
      state, new_profile(store::ProfileKind::Local, name, std::move(converted).value()));
}

Result<store::Profile, std::string> add_profile_from_source(
    AppState& state, const std::string& source, const std::optional<std::string>& name) {
  if (!is_subscription_url(source)) {
    return create_profile_record(state, name.value_or(text::pick({"Shared nodes", "分享节点"})),
                                 source);
  }
  auto fetched = import::fetch_subscription(source);
  if (!fetched) return unexpected(fetched.error().to_string());
  if (auto valid = import::validate_profile_content(fetched->content); !valid) {
    return unexpected(valid.error().to_string());
  }
  store::Profile profile = new_profile(store::ProfileKind::Remote,
                                       name ? *name : name_from_url(source),
                                       std::move(fetched->content));
  profile.url = source;
  profile.traffic = fetched->traffic;
  return save_new_profile(state, std::move(profile));
}

}  // namespace korvalen::desktop
