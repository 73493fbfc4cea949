#pragma once

// The engine's own verdict on the configuration the next start would run, for a change that
// leaves the core stopped: nothing else would look at it before that start, which then fails
// with the stored content already replaced. The candidate is rendered as a start renders it (the
// same steps, runtime settings, controller port and secret), written into a private directory of
// its own (never the runtime directory's config.yaml) and handed to the executable the start
// would run, with the start's environment: `mihomo -t -d <dir> -f <file>` or
// `sing-box check -D <dir> -c <file>`. The run is bounded in time and its output in size; the
// output is outside text, read as such.
//
// A check that could not be made (no engine, a failed spawn, no verdict in time, an engine that
// could not fetch the data it checks against) is no verdict on the configuration: it is told
// apart from a refusal, so that a caller never drops content because of it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

struct ConfigCheck {
  enum class Verdict {
    Accepted,    // the engine took it
    Refused,     // the engine said no; `detail` is its reason
    NotChecked,  // no verdict; `detail` says why (English, for the decision log)
  };
  Verdict verdict = Verdict::NotChecked;
  std::string detail;
  // The executable that judged, or would have; empty when none is installed.
  std::filesystem::path executable;
};

// Renders `candidate` (its overrides' errors recorded in it, as a start's render records them
// in the store) and has the engine check it, for at most the current manager's
// config_check_timeout. Fails only with the render's text: a configuration that does not render
// is refused by the next start as well.
Result<ConfigCheck, std::string> check_next_start_config(AppState& state,
                                                         store::StoreSchema& candidate);

// The reason an engine gives in `output` (its standard output and error together, any bytes):
// the message of its last error-level line (mihomo's `level=error msg="…"`, Go-quoted, or
// `level=fatal`; sing-box's `FATAL[…] …` or `ERROR[…] …`), as valid UTF-8 on one line of at most
// 300 characters. None when no such line is there.
std::optional<std::string> engine_output_reason(std::string_view output);

}  // namespace korvalen::desktop
