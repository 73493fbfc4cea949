#pragma once

// The user's choices in the core's groups, carried across a TUN switch. The regular core and the
// root core that korvalen-service hosts each keep their choices in a cache file of their own
// home directory (the desktop's runtime directory; the service's run-time directory, which only
// root can enter). Neither file is handed to the other core: the root core must never write in
// the user's home, and the service reads no user file beyond the configuration and the files it
// stages. So the choices are read from the old core before it stops and given to the new one
// through its controller once it runs; the new core then keeps them in its own cache file. A
// switch to the other engine carries them the same way.
//
// Blocking calls on the controller; failures are values, nothing is retried.

#include <string>
#include <string_view>
#include <vector>

#include "controller/controller_client.h"

namespace korvalen::desktop {

class AppState;

struct GroupChoice {
  std::string group;
  std::string member;  // a pin: "" gives the group its automatic choice back
  bool pin = false;    // a URL-test or fallback group's pin rather than a selector's choice
  bool operator==(const GroupChoice&) const = default;
};

// Every selector's current member and every pinnable automatic group's pin, as the core behind
// `client` reports them; empty when its groups cannot be read.
std::vector<GroupChoice> read_group_choices(const ControllerClient& client);

// Gives the core behind `client` each choice it does not hold yet. A group it lacks, or a member
// the group lacks, is passed over. The texts of the requests that failed, one per choice.
std::vector<std::string> apply_group_choices(const ControllerClient& client,
                                             const std::vector<GroupChoice>& choices);

// read_group_choices of the core the engine manager records a controller for; none without one.
std::vector<GroupChoice> running_core_choices(AppState& state);

// apply_group_choices on that core; a choice that does not take is noted in the decision log as
// "<switch_name>: choice not carried over: <why>", and the switch stands.
void carry_to_running_core(AppState& state, const std::vector<GroupChoice>& choices,
                           std::string_view switch_name);

}  // namespace korvalen::desktop
