#pragma once

// The engine log settings (save to daily files, days to keep) and the retention of the daily
// files in the "logs" directory: a pass at start and every 6 hours deletes each dated file whose
// UTC date is at least the retention's number of days before today.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/app_handle.h"
#include "app/clock.h"
#include "app/command_dispatcher.h"

namespace korvalen::desktop {

inline constexpr std::chrono::hours kLogRetentionPeriod{6};
inline constexpr std::chrono::minutes kLogRetentionWaitForState{10};

// The day number (days since 1970-01-01) of a dated log file name ("2024-03-07.log", also
// unfilled or with a "+" per field); none for every other name.
std::optional<std::int64_t> dated_log_day(std::string_view name);

// Deletes the expired dated files of `dir` (today by `clock`'s UTC date); never fails.
void prune_log_files(const std::filesystem::path& dir, std::uint32_t retention_days,
                     const Clock& clock = system_clock());

// One retention pass over the running application's logs directory with the stored retention;
// false while the application state is not registered.
bool run_log_retention_pass(App& app, const Clock& clock = system_clock());

// Starts the retention thread (never joined; it ends with the application).
void start_log_retention(App& app);

void register_log_settings_commands(CommandDispatcher& dispatcher);

}  // namespace korvalen::desktop
