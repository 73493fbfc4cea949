#pragma once

// The embedded web UI: every file of the built UI as one Brotli stream, keyed by the path it is
// served under ("/index.html", "/assets/index-….js"), plus the content-security-policy hashes
// of its scripts. The table is generated at build time and is static data of the program; it
// may be read from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::desktop {

// The text in the served HTML that the window shell replaces with a fresh nonce on every
// response; the web UI's build puts it on its one inline style element.
inline constexpr std::string_view kStyleNoncePlaceholder = "__KORVALEN_STYLE_NONCE__";

struct EmbeddedAsset {
  std::string_view key;   // the served path, beginning with "/"
  std::string_view data;  // one Brotli stream
};

enum class PolicyHashKind { Script, Style };

struct PolicyHash {
  PolicyHashKind kind;
  std::string_view text;  // "'sha256-{base64}'", quotes included
};

struct PageHashes {
  std::string_view key;
  std::span<const PolicyHash> hashes;  // one per non-empty inline script, in document order
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;      // sorted by key
  std::span<const PolicyHash> global_hashes;  // one per script file, for every page
  std::span<const PageHashes> pages;          // sorted by key
};

// The table generated from the built web UI, or the one placeholder page of a build without it.
const AssetTable& embedded_asset_table();

// The decompressed bytes of `key`, made afresh for each call; none for an unknown key or a
// stream that does not decode.
std::optional<std::string> find_asset(const AssetTable& table, std::string_view key);

// The global script hashes followed by the page's own.
std::vector<PolicyHash> page_hashes(const AssetTable& table, std::string_view key);

}  // namespace korvalen::desktop
