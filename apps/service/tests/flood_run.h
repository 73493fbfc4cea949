#pragma once

// korvalen-service-flood (tests/tools/service_flood.cpp) run by a test: as another user through
// setpriv, holding connections open while the test measures, or once, for its summary.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../libs/korvalen-platform/tests/support/trusted_stage.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_output.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::service::testing {

inline std::filesystem::path flood_tool() {
  return korvalen::testing::staged_program(KORVALEN_SERVICE_FLOOD);
}

// The user the load comes from: nobody, in its own group (nogroup on Debian).
struct LoadUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

inline std::optional<LoadUser> nobody_user() {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) return std::nullopt;
  return LoadUser{nobody->pw_uid, nobody->pw_gid};
}

// The flood tool's command line, run as `user` when one is given.
inline platform::SpawnRequest flood_request(const std::filesystem::path& tool,
                                            const std::vector<std::string>& arguments,
                                            const std::optional<LoadUser>& user) {
  platform::SpawnRequest request;
  request.environment = {"PATH=/usr/bin:/bin"};
  if (!user) {
    request.executable = tool;
    request.arguments = arguments;
    return request;
  }
  request.executable = "/usr/bin/setpriv";
  request.arguments = {"--reuid=" + std::to_string(user->uid),
                       "--regid=" + std::to_string(user->gid), "--clear-groups", "--",
                       tool.string()};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  return request;
}

// One run of the tool to its end: its summary, or an object with "failed" saying why none came.
inline nlohmann::json run_flood_tool(const std::filesystem::path& tool,
                                     const std::vector<std::string>& arguments,
                                     const std::optional<LoadUser>& user = std::nullopt,
                                     std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  auto ran = platform::run_for_output(flood_request(tool, arguments, user), limit, 1 << 20);
  if (!ran) return {{"failed", ran.error().to_string()}};
  auto summary = nlohmann::json::parse(ran->output, nullptr, false);
  if (summary.is_discarded()) return {{"failed", "no summary: " + ran->output}};
  return summary;
}

// The tool holding connections until stop(): started as `user`, ready once it says "holding".
class HeldLoad {
 public:
  HeldLoad(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
           const LoadUser& user) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    output_ = platform::UniqueFd(ends[0]);
    const platform::UniqueFd write_end(ends[1]);
    platform::SpawnRequest request = flood_request(tool, arguments, user);
    request.descriptors = {{STDOUT_FILENO, write_end.get()}, {STDERR_FILENO, STDERR_FILENO}};
    auto started = platform::spawn_process(request);
    if (started) process_.emplace(std::move(*started));
  }

  // Whether every connection was open at least once within `limit`.
  bool holding(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_ && std::chrono::steady_clock::now() < deadline) {
      if (text_.find("holding\n") != std::string::npos) return true;
      if (!read_some(50)) break;
    }
    return text_.find("holding\n") != std::string::npos;
  }

  // Ends the load; its summary ("opened", "failed", "ended": how connections ended).
  nlohmann::json stop() {
    if (!process_) return {{"failed", "the flood tool did not start"}};
    (void)process_->send_signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && read_some(50)) {
    }
    (void)process_->wait_until(deadline);
    // The summary is the last line.
    const std::size_t end = text_.find_last_not_of('\n');
    const std::size_t line = end == std::string::npos ? 0 : text_.rfind('\n', end);
    auto summary = nlohmann::json::parse(text_.substr(line == std::string::npos ? 0 : line + 1),
                                         nullptr, false);
    if (summary.is_discarded()) return {{"failed", "no summary: " + text_}};
    return summary;
  }

 private:
  // False at the end of the output.
  bool read_some(int wait_ms) {
    pollfd readable{output_.get(), POLLIN, 0};
    if (::poll(&readable, 1, wait_ms) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    text_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  platform::UniqueFd output_;
  std::optional<platform::ChildProcess> process_;
  std::string text_;
};

}  // namespace korvalen::service::testing
