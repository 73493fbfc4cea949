/*
 * Serves two requests of the web UI: appending a line to webview.log in the data directory, and
 * opening a section of the troubleshooting guide through xdg-open. A failed append is not
 * reported, so its command fails only on a bad argument or an absent application state. The guide
 * request first has to match a fixed origin, two paths and six section names, and the opener then
 * receives the URL as the parser writes it, not the text the page sent. Its failures go back to
 * the page as text.
 */
#include "commands/stats/diag_log.h"

#include <fcntl.h>

#include <array>
#include <cstdio>

#include "app/app_state.h"
#include "korvalen/platform/desktop_open.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/time/clock.h"
#include "korvalen/url/url.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kInvalidGuideUrl = "Invalid troubleshooting URL";
constexpr const char* kGuideOpenFailed = "Could not open troubleshooting guide";
constexpr std::array<std::string_view, 6> kGuideSections = {
    "ports", "engines", "windows", "quick-start", "proxy-vs-tun", "troubleshooting"};

// The port is added only when the parsed URL holds one; kGuideOrigin has none, so a URL that keeps
// a port does not match it.
std::string origin_of(const url::Url& url) {
  std::string origin = url.scheme + "://" + url.host.value_or("");
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

std::string exit_code_text(const platform::ExitStatus& status) {
  if (status.signaled) return "signal " + std::to_string(status.code);
  const auto code = static_cast<std::uint32_t>(status.code);
  // A code with the top bit set is written in hexadecimal: -1 becomes "0xffffffff", while 3 stays
  // "3". The longest text takes 2 + 8 characters and the terminator, which fits the 16 bytes.
  if ((code & 0x80000000u) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", code);
    return hex;
  }
  return std::to_string(code);
}

CommandResult diag_log(CommandContext& context, CommandArgs& args) {
  const auto line = KV_TRY(args.required<std::string>("line"));
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  append_diag_line(state->data_dir / "webview.log", line, now_unix_secs());
  return nullptr;
}

CommandResult open_diagnosis_guide(CommandContext&, CommandArgs& args) {
  const auto url = KV_TRY(args.required<std::string>("url"));
  const auto normalised = guide_section_url(url);
  if (!normalised) return unexpected(CommandFailure::text(kInvalidGuideUrl));
  auto opened = open_external_url(*normalised, kGuideOpenFailed);
  if (!opened) return unexpected(CommandFailure::text(std::move(opened).error()));
  return nullptr;
}

}  // namespace

void append_diag_line(const std::filesystem::path& log, std::string_view line,
                      std::uint64_t unix_seconds) {
  auto file = platform::open_regular_file(log, O_WRONLY | O_APPEND | O_CREAT);
  if (!file) return;
  // One write per record: O_APPEND puts each whole at the end, so records never interleave
  // (only a full disk writes less, and then the rest fails as well).
  std::string record = std::to_string(unix_seconds);
  record += ' ';
  record += line;
  record += '\n';
  // The page is never told of a failure: its trail is an aid, and the page has nothing to do.
  (void)platform::write_all(file->get(), record);
}

// Checks the parsed parts one by one instead of the raw text. The path "/zh/guide" with the
// fragment "ports" passes; "/guide" without a fragment and "/guide/" with one both give none.
std::optional<std::string> guide_section_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed) return std::nullopt;
  const url::Url& url = *parsed;
  if (origin_of(url) != kGuideOrigin) return std::nullopt;
  // The origin built above leaves out user name and password, so a URL carrying them would
  // otherwise pass.
  if (!url.username.empty() || !url.password.empty()) return std::nullopt;
  if (url.path != "/guide" && url.path != "/zh/guide") return std::nullopt;
  if (url.query) return std::nullopt;
  if (!url.fragment) return std::nullopt;
  if (std::find(kGuideSections.begin(), kGuideSections.end(), *url.fragment) ==
      kGuideSections.end()) {
    return std::nullopt;
  }
  return url.href();
}

Result<void, std::string> open_external_url(const std::string& url, const std::string& failure_text,
                                            std::optional<std::filesystem::path> opener) {
  if (!opener) opener = platform::find_program_on_path("xdg-open");
  if (!opener) return unexpected(std::string("xdg-open not found"));
  auto ran = platform::run_desktop_opener(*opener, url, platform::kDesktopOpenerWait);
  if (!ran) return unexpected(std::move(ran).error());
  // A run that yields no exit status counts as success; a known status other than exit code 0
  // becomes an error.
  if (ran->status && !ran->status->exited_with(0)) {
    return unexpected(failure_text + ": exit code: " + exit_code_text(*ran->status));
  }
  return {};
}

void register_diag_log_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("diag_log", diag_log);
  dispatcher.register_command("open_diagnosis_guide", open_diagnosis_guide);
}

}  // namespace korvalen::desktop
