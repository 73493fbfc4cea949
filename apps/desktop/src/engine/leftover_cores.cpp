/*
 * Collects the paths that count as this program's engines, then narrows the processes running them
 * to those tied to one runtime directory. The two steps share no state: the path list is handed in
 * as an argument, and a process has to pass both the executable match and the directory check.
 */
#include "engine/leftover_cores.h"

#include <algorithm>
#include <array>

#include "app/uuid.h"
#include "engine/core_identity.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process_inspect.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kEngineNames = {"mihomo", "sing-box"};

// Adds one path per engine name without looking whether the file exists, so the list may name
// files that are not there.
void add_engines_in(const fs::path& dir, std::vector<fs::path>& list) {
  for (const std::string_view name : kEngineNames) {
    list.push_back(dir / (std::string(name) + std::string(platform::kExecutableSuffix)));
  }
}

}  // namespace

std::vector<fs::path> find_core_executables(const fs::path& binary_path,
                                            const fs::path& runtime_dir) {
  std::vector<fs::path> list{binary_path};
  if (auto own = platform::current_executable_path()) add_engines_in(own->parent_path(), list);

  // A bare relative name such as "runtime" has an empty parent, and a root directory is its own
  // parent. Both are skipped, as neither gives a data directory to search; "/data/runtime" gives
  // "/data".
  const fs::path data_dir = runtime_dir.parent_path();
  if (!data_dir.empty() && data_dir != runtime_dir) {
    const fs::path tun_binaries = data_dir / "tun-binaries";
    if (auto entries = platform::list_directory(tun_binaries)) {
      for (const platform::DirEntry& entry : *entries)
        add_engines_in(tun_binaries / entry.name, list);
    }
    add_engines_in(data_dir, list);
  }

  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::vector<LeftoverCore> find_leftover_core_processes(const std::vector<fs::path>& candidates,
                                                       const fs::path& runtime_dir) {
  std::vector<LeftoverCore> leftovers;
  for (platform::ProcessImage& process : platform::find_processes_running(candidates)) {
    // The executable alone does not settle it: the same binary may be running for another
    // directory. The check also has to come before the path is moved from below.
    if (!process_names_runtime_dir(process.pid, process.executable, runtime_dir)) continue;
    auto started = platform::process_start_time(process.pid);
    leftovers.push_back(LeftoverCore{process.pid, std::move(process.executable),
                                     started ? std::optional(*started) : std::nullopt});
  }
  return leftovers;
}

// The controller secret has the shape of a version-4 UUID: the same 122 random bits from the
// kernel's cryptographic source.
std::string new_controller_secret() { return uuid_v4_simple(); }

StartError no_free_controller_port_error() {
  return StartError::start_failed("no free port for controller");
}

}  // namespace korvalen::desktop
