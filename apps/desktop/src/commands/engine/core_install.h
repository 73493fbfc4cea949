#pragma once

// Installing an engine executable into the data directory's `binaries` folder: the pinned
// release asset for this system is downloaded from each source in turn until one attempt
// succeeds, checked against its SHA-256 (the build's pinned digest, else the one the release
// host's API publishes for the asset) before anything is unpacked, unpacked as a 0755
// file into a fresh 0700 directory beside the target and renamed over the target, so the
// target is always either the old or the new executable. A running core is never stopped.
//
// Every attempt streams the body to disk in blocks, with a cap on its size; the temporary
// directory of an attempt is removed however the attempt ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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
  // The build's table, or the error of its digest file, which refuses every download.
  PinnedCoreDigests digests;
  // The release API answer that publishes the digests of assets the build pins none for
  // (core_release_api_url); https only. Empty: only pinned digests count.
  std::string release_api_url;
  // Tests only: a PEM file of the certificate authorities the release API and download requests
  // trust in place of the system's (the loopback test server's). Never set by the program.
  std::string extra_ca_file;
  std::uint64_t max_download_bytes = kMaxCoreDownloadBytes;
  CoreInstallProgressFn progress;
};

// The built-in sources, digests and release API for the engine under `data_dir`.
CoreInstallSetup default_core_install_setup(const std::filesystem::path& data_dir,
                                            store::EngineKind engine);

// The digest the download is checked against: the pinned one, else the one the release API
// publishes for `asset`. Otherwise the refusal, with its cause: a digest file that does not
// parse, or a release API that could not be asked (the HTTP client's text), or no digest at all.
Result<std::string, std::string> expected_core_digest(const CoreInstallSetup& setup,
                                                      std::string_view asset);

// The whole installation; the answer describes the installed executable ("source" "data").
Result<CoreBinaryInfo, std::string> install_core_binary(store::EngineKind engine,
                                                        const CoreInstallSetup& setup);

}  // namespace korvalen::desktop
