/*
 * Starts outside programs for the desktop and judges how the start went. Each launch follows one
 * path: build a SpawnRequest, spawn it, wait for a bounded time, and disown a child that still
 * runs then, since a running program counts as started. open_url puts an address check and a PATH
 * lookup in front of run_desktop_opener, while start_desktop_opener moves the wait to a detached
 * thread so that its caller returns at once.
 */
#include "korvalen/platform/desktop_open.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace korvalen::platform {
namespace {

SpawnRequest opener_request(const std::filesystem::path& program, const std::string& target) {
  SpawnRequest request;
  request.executable = program;
  request.arguments = {target};
  request.environment = inherited_environment();
  request.no_new_privileges = true;
  return request;
}

bool is_web_address(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

}  // namespace

// The first match in PATH order wins. Empty and relative entries are skipped, so the current
// directory is never searched through them: with "/usr/bin::bin" only /usr/bin is looked at.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(dir) / name;
      // access grants X_OK on a directory that may be entered, so directories have to be ruled out
      // separately.
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<OpenerOutcome, std::string> run_desktop_opener(const std::filesystem::path& program,
                                                      const std::string& target,
                                                      std::chrono::milliseconds wait) {
  auto child = spawn_process(opener_request(program, target));
  if (!child) return unexpected(child.error().to_string());
  auto ended = child->wait_until(std::chrono::steady_clock::now() + wait);
  if (!ended) return unexpected(ended.error().to_string());
  if (!*ended) {
    // The opener went on to run the application itself: that is an opened target.
    child->disown();
    // An empty status tells the caller that the opener was still running; a filled one holds how
    // it ended, which may be a failure.
    return OpenerOutcome{};
  }
  return OpenerOutcome{**ended};
}

Result<void, std::string> start_desktop_opener(const std::string& target) {
  const auto program = find_program_on_path("xdg-open");
  if (!program) return unexpected(std::string("xdg-open not found"));
  auto child = spawn_process(opener_request(*program, target));
  if (!child) return unexpected(child.error().to_string());
  // The thread owns the child, so the wait goes on after this function has returned. The opener's
  // exit status is dropped here: the caller learns only of a failure to find or start it.
  std::thread([child = std::make_shared<ChildProcess>(std::move(child).value())] {
    auto ended = child->wait_until(std::chrono::steady_clock::now() + kDesktopOpenerWait);
    if (ended && !*ended) child->disown();
  }).detach();
  return {};
}

std::optional<std::filesystem::path> default_application_program(std::string_view mime_type) {
  const std::string type(mime_type);
  GAppInfo* info = g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (info == nullptr) return std::nullopt;
  std::optional<std::filesystem::path> program;
  if (const char* executable = g_app_info_get_executable(info);
      executable != nullptr && *executable != '\0') {
    // The string belongs to info, so it is copied into the path before the reference is given
    // back.
    program = std::filesystem::path(executable);
  }
  g_object_unref(info);
  return program;
}

// Only an end within `settle` can be reported as a failure: exit code 0 in that time is success,
// any other end gives its text. Unlike the openers, the request leaves no_new_privileges unset.
Result<void, std::string> start_interactive_program(const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds settle) {
  SpawnRequest request;
  request.executable = program;
  request.arguments = arguments;
  request.environment = inherited_environment();
  auto child = spawn_process(request);
  if (!child) return unexpected(child.error().to_string());
  auto ended = child->wait_until(std::chrono::steady_clock::now() + settle);
  if (!ended) return unexpected(ended.error().to_string());
  if (!*ended) {
    child->disown();
    return {};
  }
  if (!(*ended)->exited_with(0)) return unexpected((*ended)->to_string());
  return {};
}

Result<void, UrlOpenFailure> open_url(std::string_view url, const UrlOpener& opener) {
  if (!is_web_address(url)) return unexpected(UrlOpenFailure{"not a web address"});
  std::filesystem::path program = opener.launcher;
  if (program.empty()) {
    const auto found = find_program_on_path("xdg-open");
    if (!found) return unexpected(UrlOpenFailure{"xdg-open not found"});
    program = *found;
  }
  auto ran = run_desktop_opener(program, std::string(url), opener.wait);
  if (!ran) return unexpected(UrlOpenFailure{std::move(ran).error()});
  if (ran->status && !ran->status->exited_with(0)) {
    return unexpected(UrlOpenFailure{ran->status->to_string()});
  }
  return {};
}

}  // namespace korvalen::platform
