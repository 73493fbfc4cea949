#pragma once

// The configuration package file: one JSON object in UTF-8 without a byte-order mark, carrying a
// package version, the creation time, the store's schema version and a payload of profiles,
// overrides, the active-profile choice, process rules and rule sets, each record in its
// store.json form. The reader is strict: one object, nothing but whitespace around it, no member
// twice, every required member of its type. Failures are the package error kinds the UI
// translates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/render/config_package.h"

namespace korvalen::render {

// Larger files are refused before they are read, larger texts never written.
inline constexpr std::size_t kMaxPackageBytes = 8'388'608;
inline constexpr std::uint32_t kPackageVersion = 2;

struct ConfigPackage {
  std::uint32_t package_version = kPackageVersion;
  std::uint64_t created_at = 0;  // Unix seconds; 0 when absent
  std::uint32_t schema_version = 0;
  ConfigPayload payload;
  bool operator==(const ConfigPackage&) const = default;
};

// Reads a package text: Format for anything that is not a well-formed package; then Version for
// a package version other than 1 and 2, Schema for a schema version above the store's, and
// Version for a version-1 package that carries process rules or rule sets.
Result<ConfigPackage, PackageError> read_config_package(std::string_view bytes);

// Pretty-printed, members and records in their fixed order, no final line feed.
std::string write_config_package(const ConfigPackage& package);

}  // namespace korvalen::render
