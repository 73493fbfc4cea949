/*
 * Saves a changed copy of the settings store and brings memory and disk back together when that
 * fails. The candidate is built and mutated under the configuration mutex, saved, and moved into
 * the live store on success. On failure the recovery compares the file with the candidate's bytes,
 * puts the old content back if they match, then reloads the live store from the file.
 */
#include "app/verified_save.h"

#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {

namespace {

std::string recover_failed_save(store::LoadedStore& live, const store::StoreSchema& candidate,
                                const store::CoreError& error) {
  auto candidate_bytes = store::serialize_store(candidate);
  if (!candidate_bytes) return candidate_bytes.error().to_string();
  const std::filesystem::path& path = live.handle.path;
  std::string message = text::format({"Save failed: {}", "保存失败：{}"}, {error.to_string()});
  // Only a file equal to the candidate is rolled back; any other content is not this save's result
  // and is left to the read-back below.
  if (auto on_disk = platform::read_file(path); on_disk && *on_disk == *candidate_bytes) {
    auto old_bytes = store::serialize_store(live.handle.store);
    if (!old_bytes) return old_bytes.error().to_string();
    if (auto written = platform::write_file_atomic(path, *old_bytes); !written) {
      message +=
          text::format({"; rollback write could not be verified: {}", "；恢复写入未能确认完成：{}"},
                       {written.error().to_string()});
    }
  }
  // Read again even after a rollback, because the rollback write itself may have failed: the live
  // store must follow what is really there.
  auto reread = platform::read_file(path);
  if (reread) {
    auto parsed = store::parse_store(*reread);
    if (parsed) {
      live.handle.store = std::move(parsed).value();
    } else {
      message += text::pick({"; on-disk configuration is unreadable, reload to confirm state",
                             "；磁盘配置无法解析，请重新加载后确认状态"});
    }
  } else if (reread.error().kind() != platform::IoErrorKind::NotFound) {
    // A missing file adds no note: there is nothing to load, and the live store keeps its old
    // content.
    message += text::pick({"; could not verify on-disk state, reload to confirm",
                           "；无法核实磁盘状态，请重新加载后确认"});
  }
  return message;
}

}  // namespace

Result<void, std::string> save_store_with_rollback(store::LoadedStore& live,
                                                   store::StoreHandle candidate,
                                                   store::SnapshotPolicy snapshot,
                                                   std::optional<platform::StagedFile> staged) {
  auto saved = staged ? store::save_store(candidate, snapshot, std::move(*staged))
                      : store::save_store(candidate, snapshot);
  if (saved) {
    live.handle.store = std::move(candidate.store);
    return {};
  }
  // save_store set the version on the candidate: its bytes are what a save would have written.
  return unexpected(recover_failed_save(live, candidate.store, saved.error()));
}

Result<void, std::string> save_store_verified(AppState& state, const UnderLockTest& under_lock,
                                              const StoreMutation& mutate,
                                              store::SnapshotPolicy snapshot) {
  auto live = state.store.lock();
  if (under_lock) {
    if (auto outcome = under_lock(live->handle.store, state.store.is_poisoned())) return *outcome;
  }
  // A full copy, so a mutation that fails half-way leaves the live store untouched.
  store::StoreHandle candidate{live->handle.path, live->handle.store};
  KV_TRY_VOID(mutate(candidate.store));
  return save_store_with_rollback(*live, std::move(candidate), snapshot);
}

}  // namespace korvalen::desktop
