#pragma once

// The automatic update's failure marks, keyed by profile id (or "ruleset:" + name): how many
// automatic updates failed in a row and when the next retry is due. Process-wide, behind its
// own lock, which callers may take while holding the configuration mutex.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalen::desktop {

struct AutoUpdateMark {
  std::uint32_t failures = 0;
  std::uint64_t next_retry = 0;  // Unix seconds
};

std::optional<AutoUpdateMark> auto_update_mark(std::string_view key);
void set_auto_update_mark(std::string_view key, AutoUpdateMark mark);
void clear_auto_update_mark(std::string_view key);

}  // namespace korvalen::desktop
