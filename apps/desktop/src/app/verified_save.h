#pragma once

// The one verified save of the settings store. A copy of the live store gets the caller's
// change, is saved with a snapshot, and becomes the live store only once it is on disk. After a
// failed save the file is read back: a save that reached the disk in spite of its error is
// rolled back, and the live store is reloaded from whatever the file then holds, so memory and
// disk agree. The failure text says whether the state on disk could be confirmed.
//
// Holds the configuration mutex from the copy to the outcome; takes no other lock.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "korvalen/base/result.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

// Run right after the configuration mutex is taken: an outcome ends the save at once (success
// saves nothing); none goes on. `poisoned` tells whether an earlier holder failed half-way.
using UnderLockTest = std::function<std::optional<Result<void, std::string>>(
    const store::StoreSchema& live, bool poisoned)>;

// Changes the candidate under the mutex. An error text ends the save with it, nothing saved
// (preference changes never fail; a configuration change's mutation at commit may).
using StoreMutation = std::function<Result<void, std::string>(store::StoreSchema&)>;

Result<void, std::string> save_store_verified(
    AppState& state, const UnderLockTest& under_lock, const StoreMutation& mutate,
    store::SnapshotPolicy snapshot = store::SnapshotPolicy::Take);

// Saves `candidate` (a copy of the live store's path and a changed store) with a snapshot; the
// caller holds the configuration mutex for the whole call. Success: the candidate's store is the
// live one. Failure: "Save failed: {}" with the rollback and read-back notes; the file was put
// back to the old content when the failed save left the new one there, and the live store holds
// what the file now holds (unchanged when it cannot be read or parsed). `staged`, when given,
// is the candidate's file written beforehand (store::save_store).
Result<void, std::string> save_store_with_rollback(
    store::LoadedStore& live, store::StoreHandle candidate,
    store::SnapshotPolicy snapshot = store::SnapshotPolicy::Take,
    std::optional<platform::StagedFile> staged = std::nullopt);

}  // namespace korvalen::desktop
