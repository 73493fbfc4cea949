#pragma once

// The one previewed configuration package that waits for the user's decision, in the
// pending-package slot of AppState. A preview puts it there (replacing any earlier one); an
// import or a cancel given its id takes it out; nothing else clears it. Every function here
// works on the slot's value and expects the caller to hold the slot's mutex.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "korvalen/render/config_package.h"

namespace korvalen::desktop {

using StoreFingerprint = std::array<std::uint8_t, 32>;

struct PendingConfigPackage {
  std::string id;                 // random version-4 UUID, hyphenated lower case
  render::ConfigPayload payload;  // stripped and checked
  StoreFingerprint fingerprint;   // of the live store the preview's report describes
};

// Replaces whatever the slot holds.
void put_pending_package(PackageSlot& slot, PendingConfigPackage package);

// The pending package when its id is `id` byte for byte, taken out of the slot; null otherwise,
// the slot unchanged.
std::shared_ptr<PendingConfigPackage> take_pending_package(PackageSlot& slot, std::string_view id);

}  // namespace korvalen::desktop
