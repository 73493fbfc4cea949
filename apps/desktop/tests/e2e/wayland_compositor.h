#pragma once

// A real Wayland compositor for window tests: weston nested in a private Xvfb (its X11 backend
// gives it a seat with a keyboard and a pointer, so windows are focused and raised as on a
// desktop), drawing with pixman, listening on a socket in a runtime directory of its own. The
// program reaches it through WAYLAND_DISPLAY set to the socket's absolute path, with
// GDK_BACKEND=wayland and no X display.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webdriver_session.h"

namespace korvalen::desktop::testing {

inline constexpr const char* kWeston = "/usr/bin/weston";

// Why the Wayland window tests cannot run here, or nothing.
inline std::optional<std::string> wayland_unavailable() {
  if (const auto reason = e2e_unavailable()) return reason;
  if (::access(kWeston, X_OK) != 0) return "weston is not installed (package weston)";
  if (::access("/usr/bin/xdotool", X_OK) != 0) return "xdotool is not installed (package xdotool)";
  return std::nullopt;
}

class WaylandCompositor {
 public:
  WaylandCompositor() {
    if (display_.display().empty()) return;
    const std::filesystem::path runtime = runtime_.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::vector<std::string> environment = platform::inherited_environment();
    platform::remove_environment_entries(environment, "WAYLAND_DISPLAY");
    platform::set_environment_entry(environment, "XDG_RUNTIME_DIR", runtime.string());
    platform::set_environment_entry(environment, "DISPLAY", display_.display());
    platform::SpawnRequest request;
    request.executable = kWeston;
    // --debug lets the test's clients take pictures of the output and read the scene graph.
    request.arguments = {"--backend=x11-backend.so", "--use-pixman", "--no-config", "--debug",
                         "--idle-time=0", "--width=1200", "--height=760",
                         "--socket=" + std::string(kSocketName)};
    request.environment = std::move(environment);
    const int log = ::open((runtime_.path() / "weston.log").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    request.descriptors = {{1, log}, {2, log}};
    request.parent_death_signal = SIGTERM;
    auto started = platform::spawn_process(request);
    ::close(log);
    if (!started) return;
    weston_.emplace(std::move(started).value());
    const auto socket = runtime / kSocketName;
    const auto deadline = deadline_from_now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto ended = weston_->try_wait(); !ended || *ended) break;
      if (accepts(socket)) {
        socket_ = socket;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  ~WaylandCompositor() {
    if (!weston_) return;
    (void)weston_->send_signal(SIGTERM);
    if (auto ended = weston_->wait_until(deadline_from_now()); !ended || !*ended) {
      (void)weston_->kill_and_wait();
    }
  }

  WaylandCompositor(const WaylandCompositor&) = delete;
  WaylandCompositor& operator=(const WaylandCompositor&) = delete;

  // The compositor's socket, or empty when it did not start.
  const std::filesystem::path& socket() const { return socket_; }
  // The compositor goes away under its clients, as when it crashes; the X server it was nested
  // in stays.
  bool kill() {
    if (!weston_) return false;
    const bool killed = weston_->kill_and_wait().has_value();
    weston_.reset();
    return killed;
  }
  // weston's process while it runs, or none.
  const platform::ChildProcess* process() const { return weston_ ? &*weston_ : nullptr; }
  // The X display weston draws its output into.
  const std::string& x_display() const { return display_.display(); }
  std::string log() const { return read_text(runtime_.path() / "weston.log"); }

  // A pointer click at `x`, `y` of the compositor's output, through the X server it is nested
  // in (the XTEST extension, as xdotool sends it): weston takes it as its seat's pointer. The
  // output is smaller than the X screen, and weston gives its seat the pointer only when it
  // enters the output's window: the pointer comes from outside it first.
  bool click(int x, int y) const {
    return run(kXdotool, {"mousemove", "1279", "799"}, runtime_.path()) &&
           run(kXdotool, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"},
               runtime_.path());
  }

  // weston's description of what it shows: outputs, then layers from the top, each with its
  // views from the top ("top-level window 'Title' of app-id", position). Empty when it could
  // not be read.
  std::string scene_graph() const {
    const auto out = runtime_.path() / "scene-graph.txt";
    std::filesystem::remove(out);  // weston-debug appends
    if (!run(kWestonDebug, {"-o", out.string(), "scene-graph"}, runtime_.path())) return {};
    return read_text(out);
  }

  // Saves the compositor's whole output as PNG (weston's screenshooter client writes it into
  // its working directory); false when it could not.
  bool screenshot(const std::filesystem::path& path) const {
    const auto shots = runtime_.path() / "shots";
    std::filesystem::remove_all(shots);
    std::filesystem::create_directories(shots);
    if (!run(kScreenshooter, {}, shots)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(shots)) {
      if (entry.path().extension() != ".png") continue;
      std::filesystem::create_directories(path.parent_path());
      std::filesystem::copy_file(entry.path(), path,
                                 std::filesystem::copy_options::overwrite_existing);
      return true;
    }
    return false;
  }

  // What a program needs to be a client of this compositor, as DesktopSession's extra
  // environment: Wayland only, no X display to fall back to.
  std::vector<std::string> client_environment() const {
    return {"GDK_BACKEND=wayland", "WAYLAND_DISPLAY=" + socket_.string(), "DISPLAY="};
  }

 private:
  static constexpr const char* kSocketName = "wayland-korvalen-test";
  static constexpr const char* kXdotool = "/usr/bin/xdotool";
  static constexpr const char* kScreenshooter = "/usr/bin/weston-screenshooter";
  static constexpr const char* kWestonDebug = "/usr/bin/weston-debug";

  // Runs a helper against this compositor (and its X server) in `directory`; true when it
  // ended with code 0.
  bool run(const char* executable, std::vector<std::string> arguments,
           const std::filesystem::path& directory) const {
    platform::SpawnRequest request;
    request.executable = executable;
    request.arguments = std::move(arguments);
    request.environment = platform::inherited_environment();
    platform::set_environment_entry(request.environment, "DISPLAY", display_.display());
    platform::set_environment_entry(request.environment, "XDG_RUNTIME_DIR",
                                    socket_.parent_path().string());
    platform::set_environment_entry(request.environment, "WAYLAND_DISPLAY", kSocketName);
    request.working_directory = directory;
    const int log = ::open((runtime_.path() / "helpers.log").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    request.descriptors = {{1, log}, {2, log}};
    auto started = platform::spawn_process(request);
    ::close(log);
    if (!started) return false;
    auto ended = started->wait_until(deadline_from_now());
    if (!ended || !*ended) {
      (void)started->kill_and_wait();
      return false;
    }
    return **ended == platform::ExitStatus::exited(0);
  }

  static bool accepts(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
      ::close(fd);
      return false;
    }
    text.copy(address.sun_path, text.size());
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  VirtualDisplay display_;
  TempDir runtime_;
  std::optional<platform::ChildProcess> weston_;
  std::filesystem::path socket_;
};

// Starts a compositor for a test into `compositor`; why there is none here (the test then
// skips), or nothing.
inline std::optional<std::string> start_compositor(std::unique_ptr<WaylandCompositor>& compositor) {
  if (const auto reason = wayland_unavailable()) return reason;
  compositor = std::make_unique<WaylandCompositor>();
  if (compositor->socket().empty()) return "weston did not start here:\n" + compositor->log();
  return std::nullopt;
}

}  // namespace korvalen::desktop::testing
