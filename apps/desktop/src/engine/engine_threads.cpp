/*
 * Launches a named thread and detaches it at once, so nothing can join it; a refused launch
 * becomes a printed line and false.
 */
#include "engine/engine_threads.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "app/panic_log.h"

namespace korvalen::desktop {

bool start_engine_thread(std::string name, std::function<void()> body) {
  try {
    spawn_thread(name, std::move(body)).detach();
    return true;
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "cannot start thread %s: %s\n", name.c_str(), error.what());
    return false;
  }
}

}  // namespace korvalen::desktop
