/*
 * Fetches a profile's subscription again and stores the new content, through a configuration
 * change when the profile is active and by a plain save when it is not. The fetch runs without
 * locks; an import generation read before and compared after it shows whether the profiles were
 * replaced meanwhile. From that comparison on, the package slot stays locked until the function
 * returns. Failures after it are recorded on the profile as well as returned, and success
 * refreshes the notice about custom groups.
 */
#include "updates/profile_update.h"

#include <optional>
#include <utility>

#include "app/script_worker_path.h"
#include "app/verified_save.h"
#include "korvalen/import/profile_content.h"
#include "korvalen/render/render_config.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/time/clock.h"
#include "notifications/notice_store.h"
#include "transaction/config_change.h"
#include "updates/profile_update_steps.h"

namespace korvalen::desktop {
namespace {

// What must be remembered across the unlocked fetch: the address to fetch and the import
// generation it was read under.
struct Source {
  std::string url;
  std::uint64_t generation = 0;
};

Result<Source, std::string> find_source(AppState& state, std::string_view profile_id) {
  // Both locks are held together so that the address and the generation match. The slot is taken
  // before the store, the same order as in update_profile_and_apply; the reverse order elsewhere
  // could deadlock.
  const auto slot = state.package_slot.lock();
  const auto live = state.store.lock();
  const store::Profile* profile = store::find_profile(live->handle.store.profiles, profile_id);
  if (profile == nullptr || !profile->url) {
    return unexpected(std::string("profile not found or has no url"));
  }
  return Source{*profile->url, slot->import_generation};
}

// Records {ok false, detail} as the last update; a failure to record is ignored, since the
// caller answers the failure being recorded.
std::string record_failure(AppState& state, std::string_view profile_id, std::string text) {
  (void)save_store_verified(
      state, nullptr,
      [&](store::StoreSchema& candidate) {
        // `text` is copied into the outcome, so the same words can still be returned to the
        // caller.
        return store::set_profile_last_update(
            candidate.profiles, profile_id,
            store::UpdateOutcome{false, std::nullopt, text, now_unix_secs()});
      },
      store::SnapshotPolicy::Skip);
  return text;
}

// Compares the stored content with the fetched one, so it must run before the new content is
// stored. A missing profile, or content whose proxies cannot be collected, gives no counts at all
// rather than misleading zeros.
std::optional<store::NodeChanges> node_changes(AppState& state, std::string_view profile_id,
                                               const std::string& fetched) {
  std::optional<std::string> stored;
  {
    const auto live = state.store.lock();
    if (const store::Profile* profile = store::find_profile(live->handle.store.profiles, profile_id)) {
      stored = profile->content;
    }
  }
  if (!stored) return std::nullopt;
  const auto before = collect_proxies_by_name(*stored);
  const auto after = collect_proxies_by_name(fetched);
  if (!before || !after) return std::nullopt;
  return count_node_changes(*before, *after);
}

Result<void, std::string> store_content(App& app, AppState& state, const ProfileContent& content) {
  // Held to the end of the function, over the look at the active profile and the save that depends
  // on it. The change is told through exit_lock_held that its caller already has this lock.
  const auto exit_guard = state.exit_lock.lock();
  bool active = false;
  {
    const auto live = state.store.lock();
    active = live->handle.store.active_profile == content.profile_id;
  }
  if (active) {
    const ConfigMutation apply = [&content](store::StoreSchema& store) {
      return apply_profile_content(content, store);
    };
    ConfigChange change{apply, apply};
    change.exit_lock_held = true;
    // With the core stopped, the next start is the first to read the new content.
    change.check_when_stopped = true;
    return run_config_change(app, state, change);
  }
  // The running configuration is not built from an inactive profile, so saving the store is
  // enough.
  return save_store_verified(state, nullptr, [&content](store::StoreSchema& candidate) {
    return apply_profile_content(content, candidate);
  });
}

void update_custom_group_notice(
    App& app, const std::string& profile_id,
    const Result<std::vector<groups::DegradedGroup>, std::string>& checked) {
  // A failed check says nothing about the groups, so an existing notice is left as it is. An empty
  // list resolves the notice, and a filled one pushes it under a key that is the same for each
  // update of this profile.
  if (!checked) return;
  const std::string key = "custom-groups-degraded-" + profile_id;
  if (checked->empty()) {
    resolve_notices_by_key(app, key);
    return;
  }
  Notice notice = make_notice(NoticeKind::Warning, "customGroups.degraded", key);
  notice.details = custom_group_warning_lines(*checked);
  notice.actions = {NoticeAction::Nodes};
  push_notice(app, std::move(notice));
}

}  // namespace

// The fetch is a callable parameter of update_profile_and_apply, so a caller can supply another
// source of content in place of the network.
SubscriptionFetch default_subscription_fetch() {
  return [](std::string_view url) { return import::fetch_subscription(url); };
}

Result<store::Profile, std::string> update_profile_and_apply(App& app, AppState& state,
                                                             std::string_view profile_id,
                                                             const SubscriptionFetch& fetch) {
  const std::string id(profile_id);
  const Source source = KV_TRY(find_source(state, id));
  auto fetched = fetch(source.url);

  const auto slot = state.package_slot.lock();
  // Compared before the fetch result is looked at: after an import the id may belong to a
  // different profile, which must get neither the content nor a recorded failure.
  if (slot->import_generation != source.generation) {
    return unexpected(std::string(kProfileChangedDuringUpdate));
  }
  if (!fetched) return unexpected(record_failure(state, id, fetched.error().to_string()));
  if (auto valid = import::validate_profile_content(fetched->content); !valid) {
    return unexpected(record_failure(state, id, valid.error().to_string()));
  }
  // Needs the stored content before store_content replaces it and the fetched content before it is
  // moved away below.
  const std::optional<store::NodeChanges> changes = node_changes(state, id, fetched->content);
  // Read once, so the stored content and the later group check work with the same mode even if it
  // is switched in between.
  const bool safe = state.safe_mode.load();
  const ProfileContent content{id, std::move(fetched->content), now_unix_secs(),
                               fetched->traffic, safe};
  if (auto stored = store_content(app, state, content); !stored) {
    return unexpected(record_failure(state, id, std::move(stored).error()));
  }

  std::optional<store::Profile> updated;
  Result<std::vector<groups::DegradedGroup>, std::string> checked{};
  {
    // The content is already stored by now, so a failure to record the success does not fail the
    // update. The check and the returned copy use the store under this one lock and see the same
    // state.
    auto live = state.store.lock();
    (void)record_profile_update_success(*live, id, changes);
    checked = render::check_profile_custom_groups(live->handle.store, id, !safe,
                                                  script_worker_executable());
    if (const store::Profile* profile = store::find_profile(live->handle.store.profiles, id)) {
      updated = *profile;
    }
  }
  // The profile may have been removed between the save and this look at the store.
  if (!updated) return unexpected(std::string("profile not found"));
  update_custom_group_notice(app, id, checked);
  return std::move(*updated);
}

}  // namespace korvalen::desktop
