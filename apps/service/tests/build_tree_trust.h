#pragma once

// Whether a service started from this build tree starts cores at all (service tests only: the
// desktop's tests share service_harness.h without the service's own sources).

#include <optional>
#include <string>

#include "install/install_check.h"
#include "korvalen/platform/process_inspect.h"

namespace korvalen::service::testing {

// Why a service started from this build tree starts no core, or nothing when it would: the
// service trusts only programs that no one but root can change, so a tree below a directory that
// others may write (a checkout under /tmp) is refused as a whole. Tests that start a core skip
// with this reason there; what they check cannot be seen from such a tree.
inline std::optional<std::string> untrusted_build_tree() {
  const auto checked = check_installation(
      {KORVALEN_SERVICE_EXECUTABLE, KORVALEN_TEST_ENGINE, *platform::current_executable_path()});
  if (checked) return std::nullopt;
  return "the service starts no core from this build tree: " + checked.error();
}

}  // namespace korvalen::service::testing
