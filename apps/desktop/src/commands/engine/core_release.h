#pragma once

// The engine releases this program installs: their pinned versions, the names of their Linux
// release assets, where those are downloaded from, and the SHA-256 digests they must have.
//
// The digests are a build input: config/core-digests.txt in the source tree, lines of
// "<64 lowercase hex digits>  <asset file name>" as sha256sum writes them. A digest pinned there
// wins; for an asset without a line, the digest that the engine project's release host publishes
// for that asset (its release API, over https) is used, never one from the mirror. An asset with
// neither is never downloaded, and a digest file that does not parse stops every download.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/store/settings_records.h"

namespace korvalen::desktop {

// The file name of an engine's executable: its label plus the platform's executable suffix.
std::string core_executable_name(store::EngineKind engine);

// The processor word of the assets built for the processor this program runs on: "amd64" or
// "arm64"; an unknown processor asks for "amd64", whose digest then never matches a foreign
// build's needs (the unpacked binary would not start, and the probe reports no version).
std::string_view host_processor_word();

// The pinned release of the engine: "1.19.30", "1.14.1" (config/engine-versions.txt).
std::string_view pinned_core_version(store::EngineKind engine);

// "mihomo-linux-amd64-v1.19.30.gz", "sing-box-1.14.1-linux-arm64.tar.gz" and so on.
std::string core_asset_name(store::EngineKind engine, std::string_view system,
                            std::string_view processor);

// "v" + version + "/" + asset name.
std::string core_download_path(store::EngineKind engine, std::string_view system,
                               std::string_view processor);

// The release-download base URLs of the engine, in the order they are tried: a public mirror
// that fetches the project's own URL for us, then the project's own.
std::vector<std::string> core_download_sources(store::EngineKind engine);

// The release host's API address of the pinned release of the engine (its tag "v" + version);
// the answer lists every asset of the release with the digest the host computed for it.
std::string core_release_api_url(store::EngineKind engine);

// The digest that a release API answer publishes for `asset`: the entry of "assets" whose "name"
// is exactly `asset`, with a "digest" of "sha256:" and 64 hexadecimal digits (answered in lower
// case). None for any other answer.
std::optional<std::string> published_asset_digest(std::string_view release_json,
                                                  std::string_view asset);

// Asset file name -> 64 lowercase hexadecimal digits.
using CoreDigestTable = std::map<std::string, std::string, std::less<>>;

// The first line of a digest file that does not parse, and why.
struct CoreDigestLineError {
  // ByteOrderMark: the file starts with U+FEFF, which sha256sum never writes.
  enum class Problem { Malformed, UnknownAsset, Repeated, ByteOrderMark };
  std::size_t line = 0;  // counted from 1
  Problem problem = Problem::Malformed;
  std::string asset;  // the name the line gives (UnknownAsset, Repeated)
  bool operator==(const CoreDigestLineError&) const = default;
};

// The error in the message language in force.
std::string describe_core_digest_error(const CoreDigestLineError& error);

// A digest table, or the reason the build's digest file gave none: then nothing is downloaded.
using PinnedCoreDigests = Result<CoreDigestTable, CoreDigestLineError>;

// Reads the digest file's text: blank lines and lines starting with "#" are skipped; every other
// line must be a digest, white space, and one of the pinned assets' names, each asset once. The
// build refuses to configure with a file this refuses (apps/desktop/cmake/CoreDigests.cmake reads
// it by the same rules).
PinnedCoreDigests parse_core_digests(std::string_view text);

// The text of the digest file this program was built with.
std::string_view core_digest_file_text();

// The table built into this program (empty when the build's digest file lists nothing), or the
// error of a digest file that does not parse.
const PinnedCoreDigests& pinned_core_digests();

}  // namespace korvalen::desktop
