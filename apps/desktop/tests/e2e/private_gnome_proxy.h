#pragma once

// The GNOME proxy settings of a DesktopSession's temporary home (the keyfile backend under its
// XDG_CONFIG_HOME), read and written with gsettings as the desktop's own tools would, and the
// small waits the window tests that check them share, and the way those tests switch the proxy
// on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvalen/platform/process.h"
#include "webdriver_session.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {

// gsettings against the private keyfile desktop of the temporary home: its output, or empty.
inline std::string gsettings(const std::filesystem::path& home,
                             std::vector<std::string> arguments) {
  std::vector<std::string> environment = platform::inherited_environment();
  platform::set_environment_entry(environment, "XDG_CONFIG_HOME", (home / "config").string());
  platform::set_environment_entry(environment, "GSETTINGS_BACKEND", "keyfile");
  platform::set_environment_entry(environment, "DBUS_SESSION_BUS_ADDRESS",
                                  "unix:path=" + (home / "no-bus").string());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  platform::SpawnRequest request;
  request.executable = "/usr/bin/gsettings";
  request.arguments = std::move(arguments);
  request.environment = environment;
  request.descriptors = {{1, fds[1]}};
  auto child = platform::spawn_process(request);
  ::close(fds[1]);
  std::string out;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  if (child) (void)child->wait_until(deadline_from_now());
  return out;
}

inline std::string proxy_mode(const std::filesystem::path& home) {
  return gsettings(home, {"get", "org.gnome.system.proxy", "mode"});
}

// Polls `condition` until it holds or the hang deadline passes.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = deadline_from_now();
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The process runs (a zombie waiting for its parent has ended).
inline bool running(pid_t pid) {
  const std::string stat = read_text(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// What a subscription server hands out in these tests: the flag nodes behind one group.
inline std::string flag_node_subscription() {
  return std::string(kFlagNodes) +
         "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"🇭🇰 Hong Kong 01\"]}\n"
         "rules:\n  - MATCH,Proxy\n";
}

// As a user does on the page: the subscription at `url` imported, the core started from it and
// the system proxy switched on (the program's engine installed with install_engine_in_home).
// The running core's pid once the desktop's proxy reads 'manual'; none, reported, otherwise.
inline std::optional<pid_t> start_core_and_system_proxy(DesktopSession& session,
                                                        const std::string& url) {
  const auto ok = [&](const std::string& command, const Json& args = Json::object()) {
    const std::string answer = session.invoke(command, args.dump());
    EXPECT_TRUE(answer.starts_with("ok:")) << command << ": " << answer;
    return answer.starts_with("ok:") ? Json::parse(answer.substr(3), nullptr, false) : Json();
  };
  // A port of its own: a core left behind by another test must not keep this one from starting.
  ok("set_mixed_port", {{"port", fresh_port()}});
  ok("import_profile_url", {{"url", url}, {"name", nullptr}});
  ok("core_start");
  if (!eventually([&] { return ok("core_status").value("state", "") == "Running"; })) {
    ADD_FAILURE() << "the core did not run";
    return std::nullopt;
  }
  ok("sysproxy_toggle");
  if (!eventually([&] { return proxy_mode(session.home()) == "'manual'\n"; })) {
    ADD_FAILURE() << "the system proxy was not switched on";
    return std::nullopt;
  }
  const Json descriptor = Json::parse(
      read_text(session.data_dir() / "runtime" / "core-descriptor.json"), nullptr, false);
  if (!descriptor.is_object() || !descriptor["pid"].is_number_integer()) {
    ADD_FAILURE() << "no core descriptor: " << descriptor;
    return std::nullopt;
  }
  return descriptor["pid"].get<pid_t>();
}

}  // namespace korvalen::desktop::testing
