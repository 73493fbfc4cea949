#pragma once

// store.json on disk: loaded once at start, recovered from the newest usable snapshot (or
// defaults) when it cannot be read, and saved after every change with a snapshot of the
// previous file first. Nothing the user had is lost: an unreadable file is moved aside
// (store.json.corrupt-{nanos}), never deleted, and a newer schema is left untouched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/core_error.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::store {

inline constexpr std::size_t kSnapshotsKept = 5;

struct StoreHandle {
  std::filesystem::path path;  // <data dir>/store.json
  StoreSchema store;
};

// Present only after a load that had to recover.
struct RecoveryReport {
  std::string source;                      // "default" or "snapshot:store-{nanos}.json"
  std::optional<std::string> quarantined;  // file name of the quarantined primary, if any
  bool operator==(const RecoveryReport&) const = default;
};

struct LoadedStore {
  StoreHandle handle;
  std::optional<RecoveryReport> recovery;
};

// Creates the data directory when missing and loads store.json from it. A clean first start
// (no store, no snapshot, no earlier quarantine) writes nothing.
Result<LoadedStore, CoreError> load_store(const std::filesystem::path& data_dir);

// The UI language of the store in `data_dir`, read as a load would read it but without the data
// directory's lock and without writing anything: the default store's when there is no store
// file, none when the file cannot be read or parsed (a load would recover it).
std::optional<std::string> stored_ui_lang(const std::filesystem::path& data_dir);

// Whether a save keeps the current file as a snapshot first. A save that only records the outcome
// of an update skips it: otherwise a rule set confirmed every five minutes would rotate the
// user's real configuration states out of the five kept snapshots within half an hour.
enum class SnapshotPolicy { Take, Skip };

// Sets schema_version to 2, snapshots the current file (keeping the newest five) unless told to
// skip it, and writes the store atomically. Callers serialize saves of one store (the
// configuration mutex).
Result<void, CoreError> save_store(StoreHandle& handle,
                                   SnapshotPolicy snapshot = SnapshotPolicy::Take);

// The same save with the file written beforehand: `staged` must hold serialize_store of the
// handle's store with schema_version already 2, staged for the handle's path (a caller can
// write the file while it waits on something else; the save then only puts it in place).
Result<void, CoreError> save_store(StoreHandle& handle, SnapshotPolicy snapshot,
                                   platform::StagedFile&& staged);

// The snapshot files beside `store_path`, oldest first; empty when there is no snapshots folder.
Result<std::vector<std::filesystem::path>, CoreError> list_snapshots(
    const std::filesystem::path& store_path);

// Reads the snapshot named `name` (a listed file name only, no directory part). Writes nothing.
Result<StoreSchema, CoreError> restore_snapshot(const std::filesystem::path& store_path,
                                                std::string_view name);

}  // namespace korvalen::store
