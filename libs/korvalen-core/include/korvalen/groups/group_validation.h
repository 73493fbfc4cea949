#pragma once

// The checks on the store's whole custom-group list, run before it is saved and before any
// group is written into a configuration.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/store/routing_records.h"

namespace korvalen::groups {

inline constexpr std::size_t kMaxCustomGroups = 32;
inline constexpr std::size_t kMaxGroupIdBytes = 128;
inline constexpr std::size_t kMaxGroupNameChars = 80;
inline constexpr std::size_t kMaxGroupMembers = 4096;
inline constexpr std::size_t kMaxGroupFilterBytes = 256;
inline constexpr std::size_t kMaxTestUrlBytes = 2048;
inline constexpr std::uint32_t kMinTestIntervalSecs = 30;
inline constexpr std::uint32_t kMaxTestIntervalSecs = 86400;

// Validates `groups` (every profile's) as one list and returns the first failure's message in
// the current language. Whether members or filters match any node is not looked at here.
Result<void, std::string> validate_custom_groups(const std::vector<store::Group>& groups);

}  // namespace korvalen::groups
