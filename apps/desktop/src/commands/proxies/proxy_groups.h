#pragma once

// The running core's proxy groups as the Nodes page shows them, node selection (with a wait
// that rides out a core restart) and the core's own test of a whole group.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_args.h"
#include "controller/controller_client.h"
#include "korvalen/base/result.h"
#include "korvalen/json/json_value.h"
#include "korvalen/store/settings_records.h"

namespace korvalen::desktop {

class AppState;

inline constexpr const char* kSelectionChangedEvent = "proxy://selection-changed";

struct TestNode {
  std::string name;
  std::string kind;
  bool alive = true;
  std::optional<std::uint64_t> delay_ms;
};

struct TestGroup {
  std::string name;
  std::string kind;
  std::optional<std::string> now;
  std::optional<std::string> fixed;
  std::vector<TestNode> nodes;
  // Whether the running engine takes a choice for this group (PUT /proxies/{group}).
  bool selectable = false;
};

// Whether `engine` takes PUT /proxies/{group} for a group of the type `kind`: mihomo pins a
// member of its Selector, URLTest and Fallback groups; sing-box takes only its Selectors (a
// URLTest answers "Must be a Selector"). sing-box's own GLOBAL is a listing entry of the type
// Fallback; the rendered configuration puts a GLOBAL selector in its place, which takes a choice.
bool engine_takes_selection(store::EngineKind engine, std::string_view kind);

// The groups of a "proxies" object, ordered: the names in `order` first (at their first place),
// then the others by name, "GLOBAL" last; each marked selectable as `engine` decides.
std::vector<TestGroup> groups_of_proxies(const json::Value& proxies,
                                         const std::vector<std::string>& order,
                                         store::EngineKind engine = store::EngineKind::Mihomo);

// The names of the top-level "proxy-groups" items of a profile's content, in document order;
// empty for content that is not YAML or has no such sequence.
std::vector<std::string> profile_group_order(std::string_view content);

// GET /proxies of the running core, grouped and ordered by the active profile.
Result<std::vector<TestGroup>, std::string> parse_proxies_snapshot(AppState& state);

CommandValue serialize_groups(const std::vector<TestGroup>& groups);

// Pins `node` in `group` (clearing a hand-fixed choice of a URL-test member first) and announces
// the change; holds the proxy-selection lock throughout.
Result<void, std::string> select_group_node(AppState& state, const std::string& group,
                                            const std::string& node);

// Gives a URL-test group its automatic choice back; no lock, no event.
Result<void, std::string> restore_auto_selection(const ControllerEndpoint& endpoint,
                                                 const std::string& group);

// restore_auto_selection under the proxy-selection lock, announced on success.
Result<void, std::string> reset_group_selection(AppState& state, const std::string& group);

// Whether the current core's controller answers GET /version with 200 within 800 ms.
bool probe_controller_ready(AppState& state);

struct RestartWait {
  std::chrono::milliseconds limit{15'000};
  std::chrono::milliseconds step{150};
};

// Runs `operation`; when it fails while the core is starting or running and the controller is
// silent, waits for the controller (up to `wait.limit`) and runs it once more.
Result<void, std::string> run_across_restart(AppState& state,
                                             const std::function<Result<void, std::string>()>& operation,
                                             RestartWait wait = {});

// The core's test of every member of `group` against test target A: member → delay (ms > 0).
// An automatic group that the engine answers with no result at all (sing-box does while the
// group's own test runs) fails with a text that says so and names the delays the group holds.
Result<CommandValue, std::string> test_group_delay(AppState& state, const std::string& group);

}  // namespace korvalen::desktop
