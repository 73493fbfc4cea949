#pragma once

// Refreshing one remote profile from its subscription and making the result effective: the
// download (no lock held), a refusal when a configuration package was imported meanwhile, the
// content check, the node-change count, the store write (through a configuration change when
// the profile is active, a verified save otherwise), the outcome record and the custom-group
// notice. Every attempt after the download leaves its outcome in the profile's last_update.
//
// Locks, in the order taken: the pending-package slot (briefly before the download, then from the
// staleness test to the end), the exit mutex (around the store write), the configuration mutex
// (short holds), then the configuration change's own.

#include <functional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "korvalen/base/result.h"
#include "korvalen/import/subscription_fetch.h"
#include "korvalen/store/profile_records.h"

namespace korvalen::desktop {

// Fetches a subscription; fetch_subscription in the program.
using SubscriptionFetch = std::function<Result<import::FetchedSubscription, store::CoreError>(
    std::string_view url)>;
SubscriptionFetch default_subscription_fetch();

// The refusal when a package import was committed during the download.
inline constexpr std::string_view kProfileChangedDuringUpdate =
    "The configuration changed while the subscription was updating";

// The profile's record after the update, or one error text. `app` must be owned by a shared
// handle (a restarted core's listener keeps one). Emits no event itself.
Result<store::Profile, std::string> update_profile_and_apply(
    App& app, AppState& state, std::string_view profile_id,
    const SubscriptionFetch& fetch = default_subscription_fetch());

}  // namespace korvalen::desktop
