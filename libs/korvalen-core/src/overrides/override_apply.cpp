#include "korvalen/overrides/override_apply.h"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "korvalen/overrides/script_protocol.h"
#include "korvalen/overrides/yaml_patch_merge.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/unnamed_file.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/utf8.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::overrides {
namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr text::Bilingual kMergeNotMapping = {
    "Top level of a merge override must be a YAML mapping", "merge 覆写顶层必须是 YAML 键值映射"};

struct WorkerFiles {
  UniqueFd request;
  UniqueFd answer;
};

// Both files are unnamed and made in a directory of their own that is gone again before the
// worker starts: nothing but the descriptors leads to them.
Result<WorkerFiles, ScriptError> create_worker_files() {
  auto directory = platform::PrivateDirectory::create(platform::system_temp_directory());
  if (!directory) return unexpected(ScriptError::worker());
  auto request = platform::create_unnamed_file(directory->path());
  if (!request) return unexpected(ScriptError::worker());
  auto answer = platform::create_unnamed_file(directory->path());
  if (!answer) return unexpected(ScriptError::worker());
  return WorkerFiles{std::move(*request), std::move(*answer)};
}

std::vector<std::string> worker_environment() {
  std::vector<std::string> environment = platform::inherited_environment();
  // The engine reads tuning options from JSC_* variables; the user's shell must not be able to
  // loosen the worker's limits through them.
  platform::remove_environment_entries(environment, "JSC_");
  // The engine's own allocator would take its memory past the worker's counting allocator;
  // this makes it use the process allocator, so every byte the script causes is counted.
  platform::set_environment_entry(environment, "Malloc", "1");
  return environment;
}

Result<platform::ChildProcess, ScriptError> start_worker(const std::filesystem::path& executable,
                                                         const WorkerFiles& files) {
  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = {std::string(SCRIPT_WORKER_ARGUMENT)};
  request.environment = worker_environment();
  request.descriptors = {{0, files.request.get()}, {1, files.answer.get()}};  // stderr: /dev/null
  request.parent_death_signal = SIGKILL;
  request.no_new_privileges = true;
  auto child = platform::spawn_process(request);
  if (!child) return unexpected(ScriptError::worker());
  return std::move(*child);
}

// Watches the worker until it exits: its answer file must stay within its limit and the
// deadline must not pass. The exit is noticed as soon as it happens; the file is looked at
// at least every poll interval.
Result<platform::ExitStatus, ScriptError> watch_worker(platform::ChildProcess& worker,
                                                       int answer_fd, Deadline deadline) {
  while (true) {
    auto size = platform::file_size(answer_fd);
    if (!size) return unexpected(ScriptError::worker());
    if (*size > MAX_WORKER_OUTPUT_BYTES) return unexpected(ScriptError::budget());
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return unexpected(ScriptError::timeout());
    auto status = worker.try_wait();
    if (!status) return unexpected(ScriptError::worker());
    if (*status) return **status;
    if (!worker.wait_until(std::min(now + WORKER_POLL_INTERVAL, deadline))) {
      return unexpected(ScriptError::worker());
    }
  }
}

Result<std::string, ScriptError> read_answer(int answer_fd) {
  auto output = platform::read_at(answer_fd, 0, MAX_WORKER_OUTPUT_BYTES + 1);
  if (!output) return unexpected(ScriptError::worker());
  if (output->size() > MAX_WORKER_OUTPUT_BYTES) return unexpected(ScriptError::budget());
  if (!text::is_valid_utf8(*output)) return unexpected(ScriptError::worker());
  return parse_worker_output(*output);
}

}  // namespace

Result<std::string, std::string> apply_one_override(
    store::OverrideKind kind, std::string_view content, std::string_view config, Deadline deadline,
    const std::filesystem::path& worker_executable) {
  if (Clock::now() >= deadline) return unexpected(script_error_message(ScriptError::timeout()));
  if (kind == store::OverrideKind::Merge) return apply_merge_override(content, config);
  auto result = run_script_override(content, config, deadline, worker_executable);
  if (!result) return unexpected(script_error_message(result.error()));
  return std::move(*result);
}

Result<yaml::Node, std::string> read_merge_patch(std::string_view content) {
  auto patch = yaml::read_yaml(content);
  if (!patch) return unexpected(yaml_error_text(std::move(patch).error()));
  if (!patch->is_null() && !patch->is_mapping()) return unexpected(text::pick(kMergeNotMapping));
  return std::move(*patch);
}

Result<std::string, std::string> apply_merge_override(std::string_view content,
                                                      std::string_view config) {
  const yaml::Node patch = KV_TRY(read_merge_patch(content));
  auto merged = merge_yaml_patch(config, patch);
  if (!merged) return unexpected(yaml_error_text(std::move(merged).error()));
  return std::move(*merged);
}

Result<std::string, ScriptError> run_script_override(
    std::string_view script, std::string_view config, Deadline deadline,
    const std::filesystem::path& worker_executable) {
  if (worker_executable.empty()) return unexpected(ScriptError::worker());
  if (script.size() > MAX_SCRIPT_BYTES || config.size() > MAX_CONFIG_BYTES) {
    return unexpected(ScriptError::budget());
  }
  const WorkerFiles files = KV_TRY(create_worker_files());
  if (!platform::write_all(files.request.get(), script_request_json(script, config)) ||
      !platform::rewind_file(files.request.get())) {
    return unexpected(ScriptError::worker());
  }
  // The handle kills and reaps a worker still running whenever this function returns.
  platform::ChildProcess worker = KV_TRY(start_worker(worker_executable, files));
  const platform::ExitStatus status = KV_TRY(watch_worker(worker, files.answer.get(), deadline));
  if (status.exited_with(BUDGET_EXIT_CODE)) return unexpected(ScriptError::budget());
  if (!status.exited_with(0)) return unexpected(ScriptError::worker());
  return read_answer(files.answer.get());
}

}  // namespace korvalen::overrides
