#include "commands/engine/core_binary_info.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "engine/direct_launch.h"
#include "engine/ensure_core_running.h"
#include "korvalen/json/json_text.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// More than any version line; the rest of the output is drained and dropped.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;

// Reads the child's output until it closes or the deadline passes; false at the deadline.
bool read_until_closed(int fd, Clock::time_point deadline, std::string& kept) {
  std::array<char, 4096> block{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? false : true;
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    const std::size_t room = kKeptOutputBytes - std::min(kKeptOutputBytes, kept.size());
    kept.append(block.data(), std::min(room, static_cast<std::size_t>(got)));
  }
}

// The first line of one run that exited with 0, trimmed; none otherwise.
std::optional<std::string> run_once(const std::filesystem::path& executable,
                                    const std::string& argument, std::chrono::milliseconds timeout) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);

  platform::SpawnRequest request;
  request.executable = executable;
  request.arguments = {argument};
  request.environment = core_environment(platform::inherited_environment());
  request.descriptors = {{1, write_end.get()}};
  request.no_new_privileges = true;
  auto child = platform::spawn_process(request);
  if (!child) return std::nullopt;
  write_end = platform::UniqueFd();

  const Clock::time_point deadline = Clock::now() + timeout;
  std::string output;
  const bool closed = read_until_closed(read_end.get(), deadline, output);
  std::optional<platform::ExitStatus> status;
  if (closed) {
    if (auto waited = child->wait_until(deadline); waited) status = *waited;
  }
  if (!status) {
    (void)child->kill_and_wait();
    return std::nullopt;
  }
  if (!status->exited_with(0)) return std::nullopt;

  std::string line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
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
  for (const char* argument : {"-v", "version"}) {
    if (auto line = run_once(executable, argument, timeout)) return line;
  }
  return std::nullopt;
}

store::EngineKind engine_from_ui_name(std::string_view name) {
  return name == "singbox" || name == "sing-box" ? store::EngineKind::SingBox
                                                 : store::EngineKind::Mihomo;
}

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
