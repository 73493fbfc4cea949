#include "korvalen/platform/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvalen/platform/files.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

bool exists_without_following(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void move_missing_entries(const fs::path& legacy, const fs::path& data_dir) {
  auto entries = list_directory(legacy);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    const fs::path target = data_dir / entry.name;
    if (exists_without_following(target) || errno != ENOENT) continue;
    (void)rename_replacing(legacy / entry.name, target);
  }
}

}  // namespace

std::optional<fs::path> user_data_home() {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and must be ignored, not resolved
  // against whatever directory the program was started in.
  if (auto xdg = absolute_env_path("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> app_data_dir() {
  auto home = user_data_home();
  if (!home) return std::nullopt;
  return *home / kAppIdentifier;
}

LegacyMigration migrate_legacy_data_dir(const fs::path& data_dir) {
  const fs::path parent = data_dir.parent_path();
  if (parent.empty() || parent == data_dir) return LegacyMigration::Nothing;
  const fs::path legacy = parent / kLegacyAppIdentifier;

  auto kind = examine_path_following(legacy);
  if (!kind || *kind != PathKind::Directory) return LegacyMigration::Nothing;
  if (legacy.lexically_normal() == data_dir.lexically_normal()) return LegacyMigration::Nothing;

  // A link in place of the legacy directory is not moved itself: the data directory would then
  // be a link, which every later start refuses. Its entries are moved instead.
  const bool legacy_is_link = examine_path(legacy).value_or(PathKind::Other) == PathKind::Link;
  if (!exists_without_following(data_dir)) {
    if (!legacy_is_link && rename_replacing(legacy, data_dir)) {
      std::fprintf(stderr, "migrated legacy data dir -> %s\n", data_dir.c_str());
      return LegacyMigration::Renamed;
    }
    if (legacy_is_link) (void)ensure_dir(data_dir);
  }
  move_missing_entries(legacy, data_dir);
  return LegacyMigration::EntriesMerged;
}

}  // namespace korvalen::platform
