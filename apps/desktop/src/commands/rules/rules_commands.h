#pragma once

// The rules commands of the UI: user rules, process rules, rule sets and custom groups. Every
// change goes through the one configuration change (transaction/config_change.h); each list
// check runs before anything is written and again against the live store at commit.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "korvalen/base/result.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::desktop {

void register_rules_commands(CommandDispatcher& dispatcher);

// What the files of this folder share.
void register_user_rules_commands(CommandDispatcher& dispatcher);
void register_process_rules_commands(CommandDispatcher& dispatcher);
void register_rule_set_commands(CommandDispatcher& dispatcher);
void register_custom_group_commands(CommandDispatcher& dispatcher);

inline Result<std::shared_ptr<AppState>, CommandFailure> rules_app_state(
    const CommandContext& context) {
  return require_state<AppState>(context, "AppState");
}

// True when `text` holds a control character (U+0000-U+001F, U+007F-U+009F).
bool holds_control_character(std::string_view text);

// True when `text` holds a comma or a control character (U+0000-U+001F, U+007F-U+009F): either
// would break the rule line a policy name is written into.
bool holds_comma_or_control(std::string_view text);

// The store rendered for its engine (overrides applied when asked); the render error's display
// text on failure.
Result<std::string, std::string> render_store_text(const store::StoreSchema& store,
                                                   bool with_overrides);

// Which names of a rendered configuration a rule may target: proxy groups and outbounds (user
// and process rules), or single proxies as well (rule sets).
enum class PolicyNames { GroupsAndOutbounds, WithProxies };

// "DIRECT", "REJECT" and the names of the store's configuration rendered for its engine (with
// its overrides when asked), in document order; the render error's display text on failure.
// The names are taken from the rendered tree itself: they are the ones its text gives when read
// back, without writing and re-reading a configuration that may hold a million rule-set entries.
Result<std::vector<std::string>, std::string> rendered_policy_names(const store::StoreSchema& store,
                                                                    bool with_overrides,
                                                                    PolicyNames which);

}  // namespace korvalen::desktop
