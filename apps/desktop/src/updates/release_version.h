#pragma once

// Release versions as the update manifest and the program state them: MAJOR.MINOR.PATCH with an
// optional pre-release ("-rc.1") and build metadata ("+linux"), an optional leading "v".
// Ordered by precedence: the numbers, then a release above its pre-releases, pre-release
// identifiers one by one (numeric below alphanumeric, numbers by value), a shorter list of
// equal identifiers first; then build metadata the same way, none first.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::desktop {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  bool operator==(const ReleaseVersion&) const = default;
};

// None for anything that is not such a version (leading zeros, empty identifiers, other bytes).
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// Whether `offered` is a version higher than `running`; false when either does not parse.
bool is_newer_release(std::string_view offered, std::string_view running);

}  // namespace korvalen::desktop
