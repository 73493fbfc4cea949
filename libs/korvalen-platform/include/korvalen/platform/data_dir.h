#pragma once

// Where a user's persistent files live: one directory per user under the XDG data home, named
// by the application identifier, plus the carry-over of the directory an older version used.

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvalen::platform {

inline constexpr std::string_view kAppIdentifier = "com.tamsell.korvalen";
// The identifier of older versions; their data directory is a sibling of ours.
inline constexpr std::string_view kLegacyAppIdentifier = "com.korvalen.app";

// $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share when HOME is
// absolute, else none. Nothing is created.
std::optional<std::filesystem::path> user_data_home();

// user_data_home() joined with the application identifier, or none.
std::optional<std::filesystem::path> app_data_dir();

enum class LegacyMigration {
  Nothing,        // no legacy directory (or it is the data directory itself)
  Renamed,        // the legacy directory became the data directory
  EntriesMerged,  // entries missing from the data directory were moved into it
};

// Carries a legacy data directory (the sibling `com.korvalen.app`, links followed) over to
// `data_dir`: by one rename when `data_dir` does not exist, else entry by entry, leaving every
// entry that `data_dir` already has in the legacy directory. Never fails: errors of single
// entries are skipped. A rename writes "migrated legacy data dir -> {}" to standard error.
LegacyMigration migrate_legacy_data_dir(const std::filesystem::path& data_dir);

}  // namespace korvalen::platform
