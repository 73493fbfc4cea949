#pragma once

// The behaviour file's "connections": listed by /connections beside the mixed port's real ones,
// each routed by the configuration's rules as the engine would route it (rules.h).

#include "behaviour.h"
#include "engine_state.h"

namespace korvalen::test_engine {

void add_synthetic_connections(const Behaviour& behaviour, const EngineState& state,
                               ConnectionTable& table);

}  // namespace korvalen::test_engine
