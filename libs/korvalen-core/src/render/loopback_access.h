#pragma once

// mihomo turns away a client whose address its lan-allowed-ips leaves out or its
// lan-disallowed-ips names, loopback included. The client itself connects to the mixed port
// from loopback (the system proxy, the readiness probe, delay and site tests): a profile that
// shuts loopback out would leave a core that counts as started and carries nothing.

#include "korvalen/yaml/yaml.h"

namespace korvalen::render {

// In the mapping `root`: 127.0.0.0/8 and ::1/128 are added to a lan-allowed-ips list that does
// not cover them, and taken out of every lan-disallowed-ips entry (an entry inside loopback
// goes; one around it becomes the prefixes that cover the rest of it). Entries that are no
// prefix ("addr/len") stay for mihomo to name; absent keys are not added.
void keep_loopback_allowed(yaml::Node& root);

}  // namespace korvalen::render
