#pragma once

// sing-box 1.14's decoding of its rules (singbox_schema.cpp): route and DNS rules with their
// actions, and rule sets. As the engine, a rule's condition names match only as written (the
// engine strips them by name before it decodes the action), the options of a reject or
// route-options action take unknown names silently, and a rule nested in a logical one may not
// carry an action:
//   route.rules[0].rules[1]: rule action is not supported in nested rules

#include "singbox_decoding.h"

namespace korvalen::test_engine::singbox {

Check route_rule();
Check dns_rule();
Check rule_set();  // an entry of route.rule_set

}  // namespace korvalen::test_engine::singbox
