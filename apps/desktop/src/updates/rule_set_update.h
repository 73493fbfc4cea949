#pragma once

// Refreshing one remote rule set: download its list again; a changed list is written into the
// store and applied through a configuration change, an unchanged list or a failed download only
// records the outcome (without a snapshot: the previous file differs only in that outcome).
// Every road that writes the store ends with "rulesets://updated". A rule set that someone else
// edited, removed or updated meanwhile is never overwritten: every write compares the store
// against the copy taken when the update began and answers the staleness text instead.
//
// The download holds no lock. Writes take the exit mutex, then the configuration mutex.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "korvalen/base/result.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

// Fetches and parses a rule set's list; download_rule_set in the program, a loopback server's
// in tests.
using RuleSetDownload = std::function<Result<std::vector<std::string>, std::string>(
    std::string_view url, store::RuleSetBehavior behavior)>;

// The program's download: download_rule_set with its default settings.
RuleSetDownload default_rule_set_download();

// "Rule set changed; stale request ignored; please retry", in the message language.
std::string rule_set_stale_text();
// Whether `text` is that text in either language.
bool is_rule_set_stale_text(std::string_view text);

// A copy of the first rule set with `id` in the live store, or "Rule set does not exist".
Result<store::RuleSet, std::string> find_rule_set(AppState& state, std::string_view id);

// The first rule set of `rule_sets` with the expected copy's id must equal that copy in every
// field; else the staleness text.
Result<void, std::string> ensure_rule_set_unchanged(const std::vector<store::RuleSet>& rule_sets,
                                                    const store::RuleSet& expected);

// What one update writes: fixed for the update, shared by the change and the commit.
struct RuleSetPayloadContext {
  store::RuleSet expected;
  std::vector<std::string> payload;  // the downloaded list
  std::uint64_t now = 0;             // Unix seconds
  AppState* state = nullptr;         // for the safe-mode flag at render time
};

// Puts the downloaded list into the rule set (updated_at now, last error cleared) and checks
// that the active profile still renders with it.
Result<void, std::string> apply_rule_set_payload(const RuleSetPayloadContext& context,
                                                 store::StoreSchema& store);

// Records an outcome that needs no configuration change: the last error, and on a successful
// download the update time.
Result<void, std::string> record_rule_set_outcome(AppState& state, const store::RuleSet& expected,
                                                  std::optional<std::string> last_error,
                                                  bool downloaded, std::uint64_t now);

// Emits "rulesets://updated" with a null payload to every window.
void emit_rulesets_updated(App& app);

// `app` must be owned by a shared handle (a restarted core's listener keeps one).
Result<void, std::string> update_rule_set_and_apply(
    App& app, AppState& state, std::string_view id,
    const RuleSetDownload& download = default_rule_set_download());

}  // namespace korvalen::desktop
