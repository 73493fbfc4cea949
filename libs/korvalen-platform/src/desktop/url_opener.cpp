/*
 * Hands a web address to a desktop launcher program and reports success or a readable failure. The
 * address is checked before anything is started, and it travels as one argument of its own. A
 * launcher still running when the wait ends counts as success.
 */
#include "korvalen/platform/url_opener.h"

#include <unistd.h>

#include <cstdlib>

#include "korvalen/platform/io_error.h"
#include "korvalen/platform/process.h"

namespace korvalen::platform {
namespace {

std::filesystem::path find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty entry in PATH means the current directory; only absolute entries count, so the
    // working directory never decides which program runs.
    if (!dir.empty() && dir.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // Without this exit the last entry would loop forever: npos + 1 wraps to 0 and removes
    // nothing.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::filesystem::path("/usr/bin") / name;
}

bool is_web_address(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

}  // namespace

Result<void, UrlOpenFailure> open_url(std::string_view url, const UrlOpener& opener) {
  if (!is_web_address(url)) return unexpected(UrlOpenFailure{"not a web address"});
  SpawnRequest request;
  request.executable = opener.launcher.empty() ? find_on_path("xdg-open") : opener.launcher;
  request.arguments = {std::string(url)};
  request.environment = inherited_environment();
  request.no_new_privileges = true;
  auto child = spawn_process(request);
  if (!child) return unexpected(UrlOpenFailure{child.error().to_string()});
  auto ended = child->wait_until(std::chrono::steady_clock::now() + opener.wait);
  if (!ended) return unexpected(UrlOpenFailure{ended.error().to_string()});
  // No exit status yet: the child is let go, not treated as failed.
  if (!*ended) {
    child->disown();
    return {};
  }
  if (!(*ended)->exited_with(0)) return unexpected(UrlOpenFailure{(*ended)->to_string()});
  return {};
}

}  // namespace korvalen::platform
