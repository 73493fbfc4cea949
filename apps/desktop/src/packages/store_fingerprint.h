#pragma once

// The fingerprint of what a package preview's report depends on: SHA-256 over one compact JSON
// array of the store's profiles, overrides, active profile id, engine settings, DNS settings,
// process rules and the rule sets' settings (not their downloaded entries, update time or last
// error). It is only ever compared with another fingerprint made here, never stored or sent.
// The text is hashed piece by piece as it is written and never held whole.

#include <optional>

#include "korvalen/store/store_schema.h"
#include "packages/pending_package.h"

namespace korvalen::desktop {

// None when the hash cannot be computed.
std::optional<StoreFingerprint> compute_store_fingerprint(const store::StoreSchema& store);

}  // namespace korvalen::desktop
