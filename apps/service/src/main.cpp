// korvalen-service: runs mihomo as root for TUN capture on behalf of the installed
// korvalen-desktop. Started by systemd (or with --foreground by hand and in tests); stops on
// SIGTERM or SIGINT, ending a core it still hosts.

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "install/install_check.h"
#include "korvalen/platform/process_inspect.h"
#include "server/service_server.h"
#include "service_options.h"

namespace {

namespace fs = std::filesystem;
using namespace korvalen;
using namespace korvalen::service;

// Start-up failures: the exit code says which step failed; the message goes to stderr (the
// journal under systemd).
constexpr int kExitUsage = 1;
constexpr int kExitListener = 2;
constexpr int kExitPaths = 10;

// Installed, the service lives in the private libexec folder and the desktop in bin; the
// relative way between the two is fixed when the build is configured.
#ifndef KORVALEN_BINDIR_FROM_SERVICE
#define KORVALEN_BINDIR_FROM_SERVICE "../../bin"
#endif

// The desktop program the service serves: beside the service, else where the installed layout
// puts it.
fs::path installed_desktop(const fs::path& install_dir) {
  const std::string name = "korvalen-desktop" + std::string(platform::kExecutableSuffix);
  std::error_code error;
  if (fs::is_regular_file(install_dir / name, error)) return install_dir / name;
  return (install_dir / KORVALEN_BINDIR_FROM_SERVICE / name).lexically_normal();
}

int fail(int code, const std::string& message) {
  std::cerr << code << ": " << message << "\n";
  return code;
}

Result<std::optional<gid_t>, std::string> group_id(const std::string& name) {
  if (name.empty()) return std::optional<gid_t>();
  group entry{};
  group* found = nullptr;
  std::array<char, 16384> buffer{};
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return unexpected("group " + name + " does not exist");
  }
  return std::optional<gid_t>(entry.gr_gid);
}

// The run-time root holds root-run cores' files: a real directory that only root can enter.
Result<void, std::string> prepare_runtime_root(const fs::path& root) {
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return unexpected(root.string() + ": " + error.message());
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0) {
    return unexpected("run-time directory must be a root-owned directory: " + root.string());
  }
  if (::chmod(root.c_str(), 0700) != 0) return unexpected(root.string() + ": cannot restrict");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_service_options(argc, argv);
  if (!options) return fail(kExitUsage, options.error());
  // Outside systemd the service runs only when asked to run in the foreground.
  if (!options->foreground && std::getenv("INVOCATION_ID") == nullptr) return kExitUsage;

  auto own = platform::current_executable_path();
  if (!own) return fail(kExitPaths, "resolve service executable: " + own.error().to_string());
  const fs::path install_dir = own->parent_path();

  auto group = group_id(options->group);
  if (!group) return fail(kExitPaths, group.error());
  if (auto prepared = prepare_runtime_root(options->runtime_root); !prepared) {
    return fail(kExitPaths, prepared.error());
  }

  // Signals are taken by sigwait below, never by a worker thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  ServerSettings server;
  server.socket_path = options->socket_path;
  server.expected_client = options->desktop.value_or(installed_desktop(install_dir));
  server.group = *group;
  auto listener = open_service_socket(server);
  if (!listener)
    return fail(kExitListener, "Broker listener initialization failed: " + listener.error());

  SharedBroker broker;
  broker.state.settings.installed_core =
      options->core.value_or(install_dir / ("mihomo" + std::string(platform::kExecutableSuffix)));
  broker.state.settings.runtime_root = options->runtime_root;
  broker.state.settings.allowed_directories = options->allowed_directories;
  broker.state.settings.stop_grace = options->stop_grace;
  broker.state.settings.trusted_programs = {*own, server.expected_client,
                                            broker.state.settings.installed_core};
  // Checked again before every core start; said here so that the journal tells an
  // administrator at once why no core will start.
  std::error_code missing;
  if (!fs::exists(broker.state.settings.installed_core, missing)) {
    // Right after installation: the package brings no engine.
    std::cerr << "korvalen-service: no mihomo installed as "
              << broker.state.settings.installed_core.string()
              << " yet; TUN capture needs one there, owned by root\n";
  } else if (auto trusted = check_installation(broker.state.settings.trusted_programs); !trusted) {
    std::cerr << "korvalen-service: " << trusted.error() << "; cores will not be started\n";
  }

  std::atomic<bool> stop{false};
  std::thread server_thread([&] { serve_connections(listener->get(), server, broker, stop); });
  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) == 0 && received != SIGHUP) break;
  }
  stop.store(true);
  server_thread.join();
  {
    const std::lock_guard lock(broker.mutex);
    if (!broker.poisoned) stop_service_core(broker.state);
  }
  ::unlink(options->socket_path.c_str());
  return 0;
}
