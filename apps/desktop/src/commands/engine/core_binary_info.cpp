/*
 * Finds an engine's executable, tells whether it lies under the data directory, and asks it for
 * its version. core_binary_info ties the steps together: it locates the binary, classifies its
 * path with path_is_within and runs probe_core_version, which tries its arguments through
 * run_once. A failed probe costs only the version, while a missing executable ends the work before
 * anything is run. The functions share no state, so calls need no order.
 */
#include "commands/engine/core_binary_info.h"

#include <nlohmann/json.hpp>

#include "engine/direct_launch.h"
#include "engine/ensure_core_running.h"
#include "korvalen/json/json_text.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_output.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

// More than any version line; the rest of the output is drained and dropped.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;

// The first line of one run that exited with 0, trimmed; none otherwise.
std::optional<std::string> run_once(const std::filesystem::path& executable,
                                    const std::string& argument, std::chrono::milliseconds timeout) {
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = {argument};
  request.environment = core_environment(platform::inherited_environment());
  request.no_new_privileges = true;
  auto ran = platform::run_for_output(std::move(request), timeout, kKeptOutputBytes);
  // Failure to run, a missing status and a non-zero exit look alike to the caller, which goes on
  // to the next argument.
  if (!ran || !ran->status || !ran->status->exited_with(0)) return std::nullopt;
  const std::string& output = ran->output;

  // Without a newline, find gives npos and substr keeps the whole output. "v1\r\nmore" becomes
  // "v1\r" here and "v1" below.
  std::string line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The line ends up in JSON, which must be valid UTF-8, but an executable may print any bytes.
  std::string trimmed(text::trim_white_space(text::to_utf8_lossy(line)));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string serialize_core_binary_info(const CoreBinaryInfo& info) {
  nlohmann::ordered_json answer;
  answer["path"] = info.path;
  answer["source"] = info.source;
  answer["version"] = info.version;
  return json::dump_text(answer);
}

std::optional<std::string> probe_core_version(const std::filesystem::path& executable,
                                              std::chrono::milliseconds timeout) {
  // Both runs can use up the timeout: at the default 5000 ms, a hanging executable holds the
  // caller for about 10 seconds.
  for (const char* argument : {"-v", "version"}) {
    if (auto line = run_once(executable, argument, timeout)) return line;
  }
  return std::nullopt;
}

store::EngineKind engine_from_ui_name(std::string_view name) {
  return name == "singbox" || name == "sing-box" ? store::EngineKind::SingBox
                                                 : store::EngineKind::Mihomo;
}

// The comparison is lexical, and `dir` counts as within itself. "/data/application" is not within
// "/data/app", since "application" differs from "app", although the string prefix matches.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto inner = path.begin();
  for (const auto& component : dir) {
    if (component.empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != component) return false;
    ++inner;
  }
  return true;
}

CoreBinaryInfo core_binary_info(const std::filesystem::path& data_dir, store::EngineKind engine) {
  const auto found = locate_core_binary(data_dir, engine_label(engine));
  if (!found) return CoreBinaryInfo{"", "missing", ""};
  return CoreBinaryInfo{found->string(), path_is_within(*found, data_dir) ? "data" : "builtin",
                        probe_core_version(*found).value_or("")};
}

}  // namespace korvalen::desktop
