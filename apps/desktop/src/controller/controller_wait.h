#pragma once

// How long this process has waited on the core's controller.

#include <chrono>

namespace korvalen::desktop {

// Wall time this process spent waiting on answers of the core's controller, summed over all its
// requests so far (LoopbackControllerClient): the engine's share of an operation that waits on
// the core (its reload, its answers), told apart from the program's own work.
std::chrono::nanoseconds controller_wait_time();

}  // namespace korvalen::desktop
