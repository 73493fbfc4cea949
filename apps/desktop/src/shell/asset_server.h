#pragma once

// Answers a window's request to the application's own origin from the embedded asset table:
// the path is normalised and tried as a file, as a page ("+.html"), as a folder's index and
// finally as "/index.html", so every route of the single-page UI gets the document. HTML
// responses carry the page policy: the configured production policy plus the page's script
// hashes and a fresh nonce for each nonce placeholder in the document. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_table.h"

namespace korvalen::desktop {

// The shell's placeholder for script nonces (the web UI uses none today).
inline constexpr std::string_view kScriptNoncePlaceholder = "__KORVALEN_SCRIPT_NONCE__";

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// The table key that `path` (already cut at "?" and "#", percent-decoded) names: segments split
// at "/" and "\", empty and "." segments dropped, joined with "/" behind one "/". The empty
// path names "/index.html".
std::string asset_key(std::string_view path);

// Serves `uri`, an absolute address. `origin` is the application's own origin without a
// trailing "/" ("kvui://app"); an address outside it is served the document.
AssetResponse serve_asset(const AssetTable& table, std::string_view origin, std::string_view uri,
                          std::string_view production_policy);

// The page policy of one served document: rewrites the nonce placeholders of `document` and
// gives the policy text. Exposed for tests.
std::string build_page_policy(std::string_view production_policy,
                              const std::vector<PolicyHash>& hashes, std::string& document);

// The content type of a response: a known file signature at the start of `body` (not for
// ".svg" paths), else the extension of `request_path`.
std::string content_type_for(std::string_view request_path, std::string_view body);

}  // namespace korvalen::desktop
