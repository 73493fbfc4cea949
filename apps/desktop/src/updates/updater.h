#pragma once

// The program's own updater: it reads the release manifest, decides whether the release is newer
// than the running program, downloads the package for this platform and accepts it only when
// its minisign signature verifies under the configured key and the signed trusted comment names
// the manifest's version (so a validly signed older package cannot be passed off as a new
// release).
//
// Manifest (JSON): {"version": "1.2.3", "notes": "...", "pub_date": "...",
//   "platforms": {"linux-x86_64-appimage": {"url": "https://...", "signature": "<Base64 .minisig>"},
//                 "linux-x86_64-deb": {"url": "https://...", "signature": "..."}}}
// One entry per way the program installs itself, since each installation accepts only its own
// kind of package; a check reads the entry of the running installation only. "notes" and
// "pub_date" may be absent. Unknown keys and entries are ignored.
// Trusted comment: whitespace-separated words, one of them "version:<the manifest's version>".
//
// Every call blocks its thread; nothing here touches application state. Texts are English only
// (the updater's own wording).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"

namespace korvalen::desktop {

// The manifest entries of the AppImage and of the Debian package.
inline constexpr std::string_view kAppImageManifestEntry = "linux-x86_64-appimage";
inline constexpr std::string_view kDebianManifestEntry = "linux-x86_64-deb";

struct UpdaterSettings {
  std::string manifest_url;
  std::string public_key;       // a minisign public key in any form parse_minisign_public_key takes
  std::string current_version;  // the running program's version
  std::string proxy;            // "http://127.0.0.1:PORT" or empty for a direct connection
  std::string manifest_entry;   // the platform entry of the running installation
  std::chrono::milliseconds manifest_timeout{20'000};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_package_bytes = 512 * 1024 * 1024;
  // Tests only: a certificate authority file to trust (the loopback server's).
  std::string extra_ca_file;
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// The release of the platform entry `entry`.
Result<ReleaseManifest, std::string> parse_release_manifest(std::string_view body,
                                                            std::string_view entry);

// A release newer than the running program, with the settings it was found with.
struct UpdateHandle {
  UpdaterSettings settings;
  ReleaseManifest release;
  // Runs once the package is verified, just before the installer replaces the program.
  std::function<void()> before_exit;
};

// Asks for the manifest; none when its version is not higher than the running one.
Result<std::optional<UpdateHandle>, std::string> check_release(const UpdaterSettings& settings);

struct DownloadObserver {
  // Each block of the body as it arrives: its length and the announced total, when known.
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  // Once, after the last block and before the signature check.
  std::function<void()> on_finished;
};

// The package bytes, verified (verify_update_package).
Result<std::string, std::string> download_update(const UpdateHandle& update,
                                                 const DownloadObserver& observer);

// The package's signature and the version its trusted comment names.
Result<void, std::string> verify_update_package(const UpdateHandle& update, std::string_view bytes);

// "404 Not Found" and the like; the number alone for a status without a standard phrase.
std::string status_with_reason(int status);

}  // namespace korvalen::desktop
