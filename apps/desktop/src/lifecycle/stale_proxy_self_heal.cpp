#include "lifecycle/stale_proxy_self_heal.h"

#include <utility>

namespace korvalen::desktop {
namespace {

// Written before run_app and read on the main thread at start: no other thread exists then.
std::function<void()>& registered_self_heal() {
  static std::function<void()> self_heal;
  return self_heal;
}

}  // namespace

void register_stale_system_proxy_self_heal(std::function<void()> self_heal) {
  registered_self_heal() = std::move(self_heal);
}

void run_stale_system_proxy_self_heal() {
  if (const auto& self_heal = registered_self_heal()) self_heal();
}

}  // namespace korvalen::desktop
