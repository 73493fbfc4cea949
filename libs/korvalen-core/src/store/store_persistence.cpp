#include "korvalen/store/store_persistence.h"

#include <algorithm>

#include "korvalen/platform/file_copy.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/utf8.h"

namespace korvalen::store {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;
using platform::PathKind;

namespace {

constexpr std::string_view kStoreFileName = "store.json";
constexpr std::string_view kSnapshotsDirName = "snapshots";
constexpr std::string_view kQuarantinePrefix = "store.json.corrupt-";

template <typename T>
Result<T, CoreError> io(Result<T, IoError> result) {
  if (!result) return unexpected(CoreError::io(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

bool is_missing(const IoError& error) { return error.kind() == IoErrorKind::NotFound; }

// "store-", one or more ASCII digits, ".json".
bool is_snapshot_name(std::string_view name) {
  constexpr std::string_view kPrefix = "store-";
  constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_snapshot_entry(const platform::DirEntry& entry) {
  return text::is_valid_utf8(entry.name) && is_snapshot_name(entry.name);
}

fs::path snapshots_dir_of(const fs::path& store_path) {
  return store_path.parent_path() / kSnapshotsDirName;
}

// Snapshot names carry a 19-digit nanosecond time, so byte order is age order, oldest first.
std::vector<std::string> sorted_snapshot_names(const std::vector<platform::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : entries) {
    if (is_snapshot_entry(entry)) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Refuses a snapshots folder that is not a real directory or that holds a snapshot-named entry
// that is not a regular file: recovery must not read through links.
Result<void, CoreError> check_snapshots_dir(const fs::path& dir) {
  auto kind = platform::examine_path(dir);
  if (!kind && is_missing(kind.error())) return {};
  KV_TRY_VOID(io(std::move(kind)));
  KV_TRY_VOID(io(platform::ensure_dir(dir)));
  const auto entries = KV_TRY(io(platform::list_directory(dir)));
  for (const platform::DirEntry& entry : entries) {
    if (!is_snapshot_entry(entry)) continue;
    const PathKind entry_kind = KV_TRY(io(platform::examine_path(dir / entry.name)));
    if (entry_kind != PathKind::RegularFile) {
      return unexpected(CoreError::io(IoError::invalid_input("expected a regular file")));
    }
  }
  return {};
}

struct RestoredSnapshot {
  StoreSchema store;
  std::string name;
};

// The newest snapshot that parses. A snapshot of a newer schema stops the search: falling back
// past it would silently drop what the newer program wrote.
Result<std::optional<RestoredSnapshot>, CoreError> newest_usable_snapshot(const fs::path& dir) {
  auto entries = platform::list_directory(dir);
  if (!entries && is_missing(entries.error())) return std::optional<RestoredSnapshot>();
  std::vector<std::string> names = sorted_snapshot_names(KV_TRY(io(std::move(entries))));
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string bytes = KV_TRY(io(platform::read_file(dir / *it)));
    auto parsed = parse_store(bytes);
    if (parsed) return std::optional<RestoredSnapshot>(RestoredSnapshot{std::move(*parsed), *it});
    if (parsed.error().kind() == CoreError::Kind::SchemaTooNew) {
      return unexpected(std::move(parsed).error());
    }
  }
  return std::optional<RestoredSnapshot>();
}

// The greatest "store.json.corrupt-*" name in the data directory: the latest earlier quarantine.
Result<std::optional<std::string>, CoreError> latest_quarantined(const fs::path& data_dir) {
  const auto entries = KV_TRY(io(platform::list_directory(data_dir)));
  std::optional<std::string> latest;
  for (const platform::DirEntry& entry : entries) {
    if (!text::is_valid_utf8(entry.name) || !entry.name.starts_with(kQuarantinePrefix)) continue;
    if (!latest || entry.name > *latest) latest = entry.name;
  }
  return latest;
}

Result<void, CoreError> write_store_file(const fs::path& path, const StoreSchema& store) {
  auto text = serialize_store(store);
  if (!text) return unexpected(CoreError::json(std::move(text).error()));
  return io(platform::write_file_atomic(path, *text));
}

// Whether store.json exists as a regular file; a directory or link in its place is refused.
Result<bool, CoreError> primary_exists(const fs::path& path) {
  auto kind = platform::examine_path(path);
  if (!kind && is_missing(kind.error())) return false;
  const PathKind found = KV_TRY(io(std::move(kind)));
  if (found != PathKind::RegularFile) {
    return unexpected(CoreError::io(IoError::invalid_input("expected a regular file")));
  }
  return true;
}

}  // namespace

Result<LoadedStore, CoreError> load_store(const fs::path& data_dir) {
  KV_TRY_VOID(io(platform::ensure_dir(data_dir)));
  const fs::path store_path = data_dir / kStoreFileName;
  const fs::path snapshots_dir = data_dir / kSnapshotsDirName;
  const bool has_primary = KV_TRY(primary_exists(store_path));
  KV_TRY_VOID(check_snapshots_dir(snapshots_dir));

  if (has_primary) {
    const std::string bytes = KV_TRY(io(platform::read_file(store_path)));
    auto parsed = parse_store(bytes);
    if (parsed) return LoadedStore{StoreHandle{store_path, std::move(*parsed)}, std::nullopt};
    if (parsed.error().kind() == CoreError::Kind::SchemaTooNew) {
      return unexpected(std::move(parsed).error());
    }
  }

  std::optional<RestoredSnapshot> restored = KV_TRY(newest_usable_snapshot(snapshots_dir));
  std::optional<std::string> quarantined = KV_TRY(latest_quarantined(data_dir));
  if (!has_primary && !restored && !quarantined) {
    return LoadedStore{StoreHandle{store_path, default_store()}, std::nullopt};
  }

  if (has_primary) {
    quarantined = std::string(kQuarantinePrefix) + std::to_string(platform::unix_time_nanos());
    KV_TRY_VOID(io(platform::rename_replacing(store_path, data_dir / *quarantined)));
  }
  RecoveryReport report{"default", quarantined};
  StoreSchema store = default_store();
  if (restored) {
    report.source = "snapshot:" + restored->name;
    store = std::move(restored->store);
  }
  // Put the recovered store on disk at once, so the quarantined file is never the only copy
  // of what was there. This is not a save: no snapshot is taken.
  KV_TRY_VOID(write_store_file(store_path, store));
  return LoadedStore{StoreHandle{store_path, std::move(store)}, std::move(report)};
}

std::optional<std::string> stored_ui_lang(const fs::path& data_dir) {
  const fs::path store_path = data_dir / kStoreFileName;
  const auto has_primary = primary_exists(store_path);
  if (!has_primary) return std::nullopt;
  if (!*has_primary) return default_store().ui.lang;
  auto bytes = platform::read_file(store_path);
  if (!bytes) return std::nullopt;
  auto parsed = parse_store(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed->ui.lang);
}

namespace {

// Keeps the current file as a snapshot (the newest five are kept) when it exists.
Result<void, CoreError> take_snapshot(const fs::path& store_path) {
  if (!platform::examine_path_following(store_path)) return {};
  const fs::path snapshots_dir = snapshots_dir_of(store_path);
  KV_TRY_VOID(io(platform::ensure_dir(snapshots_dir)));
  const std::string name = "store-" + std::to_string(platform::unix_time_nanos()) + ".json";
  // store.json is only ever replaced whole, so the snapshot can share its bytes.
  KV_TRY_VOID(io(platform::copy_file_atomic(store_path, snapshots_dir / name)));
  std::vector<fs::path> snapshots = KV_TRY(list_snapshots(store_path));
  // A snapshot that cannot be deleted stays behind and is simply no longer counted.
  for (std::size_t i = 0; i + kSnapshotsKept < snapshots.size(); ++i) {
    (void)platform::remove_file(snapshots[i]);
  }
  return {};
}

}  // namespace

Result<void, CoreError> save_store(StoreHandle& handle, SnapshotPolicy snapshot) {
  handle.store.schema_version = kSchemaVersion;
  if (snapshot == SnapshotPolicy::Take) KV_TRY_VOID(take_snapshot(handle.path));
  return write_store_file(handle.path, handle.store);
}

Result<void, CoreError> save_store(StoreHandle& handle, SnapshotPolicy snapshot,
                                   platform::StagedFile&& staged) {
  handle.store.schema_version = kSchemaVersion;
  if (snapshot == SnapshotPolicy::Take) KV_TRY_VOID(take_snapshot(handle.path));
  return io(std::move(staged).place());
}

Result<std::vector<fs::path>, CoreError> list_snapshots(const fs::path& store_path) {
  const fs::path dir = snapshots_dir_of(store_path);
  if (!platform::examine_path_following(dir)) return std::vector<fs::path>();
  KV_TRY_VOID(io(platform::ensure_dir(dir)));
  const auto entries = KV_TRY(io(platform::list_directory(dir)));
  std::vector<platform::DirEntry> files;
  for (const platform::DirEntry& entry : entries) {
    if (entry.kind == PathKind::RegularFile) files.push_back(entry);
  }
  std::vector<fs::path> paths;
  for (const std::string& name : sorted_snapshot_names(files)) paths.push_back(dir / name);
  return paths;
}

Result<StoreSchema, CoreError> restore_snapshot(const fs::path& store_path, std::string_view name) {
  const std::vector<fs::path> snapshots = KV_TRY(list_snapshots(store_path));
  const auto found = std::find_if(snapshots.begin(), snapshots.end(), [&](const fs::path& path) {
    return path.filename().native() == name;
  });
  if (found == snapshots.end()) {
    return unexpected(CoreError::io(IoError::not_found("Snapshot not found")));
  }
  const std::string bytes = KV_TRY(io(platform::read_file(*found)));
  return parse_store(bytes);
}

}  // namespace korvalen::store
