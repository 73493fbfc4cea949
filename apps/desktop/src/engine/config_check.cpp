#include "engine/config_check.h"

#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "controller/controller_client.h"
#include "engine/core_mode.h"
#include "engine/core_stdio_log.h"
#include "engine/direct_launch.h"
#include "engine/engine_log_line.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/leftover_cores.h"
#include "engine/ports.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process_output.h"
#include "korvalen/platform/unnamed_file.h"
#include "korvalen/render/runtime_settings.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Verdict = ConfigCheck::Verdict;

// Both engines print a few lines for a verdict; this keeps the reason of a refusal that a very
// large configuration makes long, and drops the rest of an engine that will not stop writing.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;

// The directory the candidate is checked in: 0700 under the system's temporary directory (the
// file holds the nodes' credentials), removed with whatever the engine left there.
class CheckDirectory {
 public:
  static Result<CheckDirectory, std::string> create() {
    auto made = platform::PrivateDirectory::create(platform::system_temp_directory());
    if (!made) return unexpected("no private directory: " + made.error().to_string());
    return CheckDirectory(std::move(made).value());
  }
  CheckDirectory(CheckDirectory&&) = default;
  CheckDirectory& operator=(CheckDirectory&&) = delete;
  ~CheckDirectory() {
    if (directory_.path().empty()) return;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(directory_.path(), ignored)) {
      fs::remove_all(entry.path(), ignored);  // links are removed, never followed
    }
  }
  const fs::path& path() const { return directory_.path(); }

 private:
  explicit CheckDirectory(platform::PrivateDirectory directory)
      : directory_(std::move(directory)) {}
  platform::PrivateDirectory directory_;
};

struct StartedConfig {
  std::string text;
  std::string secret;
};

// The configuration text a start would write for `candidate`: its render, then the runtime
// settings with a controller port and secret picked as a start picks them.
Result<StartedConfig, std::string> render_as_started(AppState& state,
                                                     store::StoreSchema& candidate) {
  auto rendered = render_engine_config(candidate, !state.safe_mode.load());
  if (!rendered) return unexpected(std::move(rendered).error());
  render::RuntimeSettings settings =
      runtime_settings_for(candidate.engine, current_routing_mode(state));
  std::optional<std::uint16_t> port;
  do {
    port = pick_free_loopback_port();
  } while (port && *port == settings.mixed_port);
  // A check never binds the port; without a free one it names another that a start would not.
  settings.controller_port = port.value_or(settings.mixed_port == 9090 ? 9091 : 9090);
  settings.secret = new_controller_secret();
  std::string text =
      KV_TRY(render::apply_runtime_settings(std::move(rendered->document), settings));
  return StartedConfig{std::move(text), std::move(settings.secret)};
}

// The geo data a start of mihomo finds in the runtime directory, linked where the check's mihomo
// looks for it: without it mihomo would fetch it for every check of a geo rule.
void link_geo_data(const fs::path& runtime_dir, const fs::path& check_dir) {
  for (const GeoDataFile& file : kGeoDataFiles) {
    const fs::path kept = runtime_dir / file.name;
    std::error_code ignored;
    if (!fs::is_regular_file(kept, ignored)) continue;
    fs::create_symlink(kept, check_dir / file.name, ignored);
  }
}

std::vector<std::string> check_arguments(store::EngineKind engine, const fs::path& dir,
                                         const fs::path& file) {
  if (engine == store::EngineKind::SingBox) {
    return {"check", "-D", dir.string(), "-c", file.string(), "--disable-color"};
  }
  return {"-t", "-d", dir.string(), "-f", file.string()};
}

// mihomo's words when it could not download the geo data a rule needs: that says nothing about
// the configuration (the next start fetches the data itself first).
bool is_missing_data(std::string_view reason) {
  return reason.find("can't download") != std::string_view::npos;
}

void redact(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  constexpr std::string_view kRedacted = "[redacted]";
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

ConfigCheck judge(store::EngineKind engine, const fs::path& executable, const std::string& secret,
                  const platform::ProgramOutput& ran, std::chrono::milliseconds timeout) {
  ConfigCheck check{Verdict::NotChecked, {}, executable};
  if (!ran.status) {
    check.detail = "no verdict within " + std::to_string(timeout.count()) + " ms";
    return check;
  }
  if (ran.status->exited_with(0)) {
    check.verdict = Verdict::Accepted;
    return check;
  }
  std::optional<std::string> reason = engine_output_reason(ran.output);
  if (reason) redact(*reason, secret);
  // Both engines end a refused configuration with exit code 1; anything else (a signal, a flag
  // the executable does not know) is no judgement of it.
  if (!ran.status->exited_with(1) || (reason && is_missing_data(*reason))) {
    check.detail = "the engine ended with " + ran.status->to_string() +
                   (reason ? ": " + *reason : std::string());
    return check;
  }
  check.verdict = Verdict::Refused;
  check.detail = reason.value_or(std::string(engine_label(engine)) + " ended with " +
                                 ran.status->to_string() + " and gave no reason");
  return check;
}

}  // namespace

std::optional<std::string> engine_output_reason(std::string_view output) {
  const std::string plain = strip_terminal_escapes(output);
  std::optional<std::string> last;
  std::string_view rest = plain;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (auto message = error_line_message(line)) {
      std::string reason = engine_reason_line(text::to_utf8_lossy(*message));
      if (!reason.empty()) last = std::move(reason);
    }
  }
  return last;
}

Result<ConfigCheck, std::string> check_next_start_config(AppState& state,
                                                         store::StoreSchema& candidate) {
  const StartedConfig config = KV_TRY(render_as_started(state, candidate));
  const store::EngineKind engine = candidate.engine.engine;
  const std::optional<fs::path> executable = next_start_executable(state, candidate.engine);
  if (!executable) return ConfigCheck{Verdict::NotChecked, "no engine installed", {}};
  const auto not_checked = [&executable](std::string why) {
    return ConfigCheck{Verdict::NotChecked, std::move(why), *executable};
  };

  auto directory = CheckDirectory::create();
  if (!directory) return not_checked(std::move(directory).error());
  const fs::path file = directory->path() / std::string(kCoreConfigName);
  if (auto written = platform::write_file_atomic(file, config.text); !written) {
    return not_checked("write " + file.string() + ": " + written.error().to_string());
  }
  if (engine == store::EngineKind::Mihomo) {
    link_geo_data(state.data_dir / "runtime", directory->path());
  }

  const auto manager = state.engine_manager_handle();
  const std::chrono::milliseconds timeout =
      manager ? manager->settings().config_check_timeout : StartSettings{}.config_check_timeout;
  platform::SpawnRequest request;
  request.executable = *executable;
  request.arguments = check_arguments(engine, directory->path(), file);
  request.environment = core_environment(platform::inherited_environment());
  request.working_directory = directory->path();
  request.no_new_privileges = true;
  auto ran = platform::run_for_output(std::move(request), timeout, kKeptOutputBytes,
                                      platform::OutputStreams::OutputAndError);
  if (!ran) {
    return not_checked("could not run " + executable->string() + ": " + ran.error().to_string());
  }
  return judge(engine, *executable, config.secret, *ran, timeout);
}

}  // namespace korvalen::desktop
