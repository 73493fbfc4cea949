#include "updates/update_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app_state.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"
#include "lifecycle/exit_flow.h"
#include "sysproxy/sysproxy_manager.h"
#include "updates/update_state.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

std::string io_text(const std::error_code& error) { return error.message(); }

Result<fs::path, std::string> running_appimage() {
  const char* path = std::getenv("APPIMAGE");
  if (path == nullptr || *path == '\0' || !fs::path(path).is_absolute()) {
    return unexpected(std::string(
        "this installation is managed by the system's package manager; install the update "
        "with it"));
  }
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    return unexpected("the running AppImage " + std::string(path) + " cannot be found");
  }
  return fs::path(path);
}

// The package, executable, beside the AppImage it will replace (same file system, so the
// replacement is one rename).
Result<fs::path, std::string> stage_package(const fs::path& target, std::string_view package) {
  const fs::path staged = target.parent_path() / ("." + target.filename().string() + ".update");
  if (auto written = platform::write_file_atomic(staged, package); !written) {
    return unexpected("cannot write the update beside " + target.string() + ": " +
                      written.error().to_string());
  }
  if (::chmod(staged.c_str(), 0755) != 0) {
    std::error_code error(errno, std::generic_category());
    (void)platform::remove_file(staged);
    return unexpected("cannot make the update executable: " + io_text(error));
  }
  return staged;
}

}  // namespace

Result<void, std::string> install_update_package(const UpdateHandle& update,
                                                 std::string_view package) {
  KV_TRY_VOID(verify_update_package(update, package));
  if (!package.starts_with("\x7f" "ELF")) {
    return unexpected(std::string("the update package is not an AppImage"));
  }
  const fs::path target = KV_TRY(running_appimage());
  const fs::path staged = KV_TRY(stage_package(target, package));
  if (update.before_exit) update.before_exit();
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    std::error_code error(errno, std::generic_category());
    (void)platform::remove_file(staged);
    return unexpected("cannot replace " + target.string() + ": " + io_text(error));
  }
  // The new program takes this process's place, with the same arguments.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(target.c_str()));
  for (std::size_t i = 1; i < arguments.size(); ++i) argv.push_back(arguments[i].data());
  argv.push_back(nullptr);
  ::execv(target.c_str(), argv.data());
  std::error_code error(errno, std::generic_category());
  return unexpected("cannot start the updated program: " + io_text(error));
}

Result<void, std::string> update_install(App& app) {
  const auto slots = update_slots(app);
  std::unique_lock installing(slots->install_lock, std::try_to_lock);
  if (!installing.owns_lock()) {
    return unexpected(
        text::pick({"An update installation is already in progress", "更新安装已在进行"}));
  }
  std::shared_ptr<const std::string> package;
  {
    auto slot = slots->package.lock();
    if (!slots->package.is_poisoned()) package = *slot;
  }
  if (!package) return unexpected(text::pick({"Update has not been downloaded yet", "更新尚未下载"}));
  std::optional<UpdateHandle> update;
  {
    auto slot = slots->pending.lock();
    if (!slots->pending.is_poisoned()) update = *slot;
  }
  if (!update) return unexpected(text::pick({"No pending update to install", "没有待安装的更新"}));
  const auto state = app.state<AppState>();
  if (!state) return unexpected(std::string("state AppState is not registered yet"));
  ExitState idle = ExitState::Idle;
  if (!state->exit_state.compare_exchange_strong(idle, ExitState::Preparing)) {
    return unexpected(
        text::pick({"Application is already preparing to exit", "应用已经在准备退出"}));
  }
  {
    // The same give-back as a quit: the system proxy and, with TUN on, what TUN parked.
    auto exit_guard = state->exit_lock.lock();
    const bool tun = state->store.lock()->handle.store.engine.tun_enable;
    Result<void, std::string> given_back;
    if (state->sysproxy) given_back = restore_takeover_for_exit(app, *state->sysproxy, tun);
    if (!given_back) {
      state->exit_state.store(ExitState::Idle);
      return unexpected(std::move(given_back).error());
    }
  }
  auto installed = install_update_package(*update, *package);
  if (!installed) {
    if (state->sysproxy) state->sysproxy->exiting.store(false);
    state->exit_state.store(ExitState::Idle);
    return unexpected(std::move(installed).error());
  }
  return {};
}

}  // namespace korvalen::desktop
