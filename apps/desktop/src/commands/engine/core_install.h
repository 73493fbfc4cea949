#pragma once

// Installing an engine executable into the data directory's `binaries` folder: the pinned
// release asset for this system is downloaded from each source in turn until one attempt
// succeeds, checked against its pinned SHA-256 before anything is unpacked, unpacked as a 0755
// file into a fresh 0700 directory beside the target and renamed over the target, so the
// target is always either the old or the new executable. A running core is never stopped.
//
// Every attempt streams the body to disk in blocks, with a cap on its size; the temporary
// directory of an attempt is removed however the attempt ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/engine/core_binary_info.h"
#include "commands/engine/core_release.h"
#include "korvalen/base/result.h"
#include "korvalen/store/settings_records.h"

namespace korvalen::desktop {

// Twenty times today's largest release archive.
inline constexpr std::uint64_t kMaxCoreDownloadBytes = 256ull * 1024 * 1024;
// Anything smaller is a truncated or wrong file rather than an engine.
inline constexpr std::uint64_t kMinCoreBinaryBytes = 10'000'000;

// Called with "downloading" and the request URL (once per source tried), "verifying" and the
// same URL, then "done" and the installed path.
using CoreInstallProgressFn = std::function<void(std::string_view stage, std::string_view detail)>;

struct CoreInstallSetup {
  std::filesystem::path data_dir;
  std::string system = "linux";
  std::string processor = std::string(host_processor_word());
  std::vector<std::string> sources;  // base URLs, tried in order
  CoreDigestTable digests;
  std::uint64_t max_download_bytes = kMaxCoreDownloadBytes;
  CoreInstallProgressFn progress;
};

// The built-in sources and digests for the engine under `data_dir`.
CoreInstallSetup default_core_install_setup(const std::filesystem::path& data_dir,
                                            store::EngineKind engine);

// The whole installation; the answer describes the installed executable ("source" "data").
Result<CoreBinaryInfo, std::string> install_core_binary(store::EngineKind engine,
                                                        const CoreInstallSetup& setup);

}  // namespace korvalen::desktop
