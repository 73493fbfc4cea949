#include "updates/update_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "app/app_state.h"
#include "korvalen/platform/desktop_open.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/process_output.h"
#include "korvalen/text/bilingual.h"
#include "shell/window_shell.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/takeover_give_back.h"
#include "tray/tray_icon.h"
#include "updates/update_state.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

// The graphical installers a desktop opens a .deb with, in the order they are looked for.
constexpr std::array<std::string_view, 3> kPackageInstallers = {"gnome-software",
                                                                "plasma-discover", "gdebi-gtk"};
constexpr std::string_view kDebianPackageType = "application/vnd.debian.binary-package";
// An installer that fails to start does so at once; one that runs this long has the package.
constexpr std::chrono::seconds kInstallerSettle{1};
// dpkg's file list of one package is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxFileListBytes = 4 * 1024 * 1024;
// dpkg is essential to every Debian system: where it is not, no Debian package installed us.
constexpr std::string_view kDpkgQuery = "/usr/bin/dpkg-query";
// dpkg-query answers at once unless dpkg's database is locked up on a slow disk.
constexpr std::chrono::seconds kDpkgQueryWait{10};
constexpr std::string_view kStagedDebName = "korvalen-update.deb";

constexpr text::Bilingual kGivenBack = {"; the system proxy has been given back",
                                        "；系统代理已交还"};
constexpr text::Bilingual kGivenBackAndClosing = {
    "; the system proxy has been given back and the core stopped; Korvalen is closing",
    "；系统代理已交还，内核已停止；Korvalen 正在退出"};

std::string io_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string not_updatable_text() {
  return "this installation is managed by the system's package manager; install the update "
         "with it";
}

// Whether dpkg lists our own executable among the files of the Debian package. dpkg-query
// answers from dpkg's database (the one in `dpkg_admin_dir`, or dpkg's own when empty), whose
// layout is dpkg's business.
bool installed_by_debian_package(const fs::path& dpkg_admin_dir) {
  const auto own = platform::current_executable_path();
  if (!own) return false;
  platform::SpawnRequest request;
  request.executable = kDpkgQuery;
  if (!dpkg_admin_dir.empty()) request.arguments.push_back("--admindir=" + dpkg_admin_dir.string());
  request.arguments.push_back("--listfiles");
  request.arguments.push_back(std::string(kDebianPackageName));
  request.environment = platform::inherited_environment();
  request.no_new_privileges = true;
  const auto listed =
      platform::run_for_output(std::move(request), kDpkgQueryWait, kMaxFileListBytes + 1);
  if (!listed || !listed->status || !listed->status->exited_with(0) ||
      listed->output.size() > kMaxFileListBytes) {
    return false;
  }
  const std::string wanted = own->string();
  std::string_view rest = listed->output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (rest.substr(0, end) == wanted) return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return false;
}

bool package_installer_present() {
  for (const std::string_view installer : kPackageInstallers) {
    if (platform::find_program_on_path(installer)) return true;
  }
  return false;
}

// The installer to open the package with: the desktop's default for the type when that is one
// of the installers (the default may as well be an archive viewer, which installs nothing), else
// the first installer on PATH. Only an installer found on PATH is ever started.
std::optional<fs::path> package_installer() {
  if (const auto chosen = platform::default_application_program(kDebianPackageType)) {
    const std::string name = chosen->filename().string();
    for (const std::string_view installer : kPackageInstallers) {
      if (name != installer) continue;
      if (auto found = platform::find_program_on_path(installer)) return found;
    }
  }
  for (const std::string_view installer : kPackageInstallers) {
    if (auto found = platform::find_program_on_path(installer)) return found;
  }
  return std::nullopt;
}

// How each installer is handed a local package.
std::vector<std::string> installer_arguments(const fs::path& installer, const fs::path& package) {
  const std::string name = installer.filename().string();
  if (name == "gnome-software") return {"--local-filename=" + package.string()};
  if (name == "plasma-discover") return {"--local-filename", package.string()};
  return {package.string()};
}

// The package, executable, beside the AppImage it will replace (same file system, so the
// replacement is one rename).
Result<PreparedUpdate, std::string> stage_appimage(std::string_view package) {
  const auto target = platform::running_appimage_path();
  if (!target) return unexpected(std::string("the running AppImage cannot be found"));
  const fs::path staged = target->parent_path() / ("." + target->filename().string() + ".update");
  if (auto written = platform::write_file_atomic(staged, package); !written) {
    return unexpected("cannot write the update beside " + target->string() + ": " +
                      written.error().to_string());
  }
  if (::chmod(staged.c_str(), 0755) != 0) {
    const int code = errno;
    (void)platform::remove_file(staged);
    return unexpected("cannot make the update executable: " + io_text(code));
  }
  return PreparedUpdate{UpdateRoad::AppImage, *target, staged};
}

Result<PreparedUpdate, std::string> stage_deb(std::string_view package, const fs::path& dir) {
  if (auto made = platform::ensure_dir(dir); !made) {
    return unexpected("cannot keep the update in " + dir.string() + ": " + made.error().to_string());
  }
  const fs::path target = dir / kStagedDebName;
  if (auto written = platform::write_file_atomic(target, package); !written) {
    return unexpected("cannot keep the update in " + dir.string() + ": " +
                      written.error().to_string());
  }
  return PreparedUpdate{UpdateRoad::DebianPackage, target, {}};
}

// The new program takes this process's place, with the same arguments. Returns on failure.
Result<void, std::string> replace_appimage(const PreparedUpdate& prepared) {
  if (::rename(prepared.staged.c_str(), prepared.target.c_str()) != 0) {
    const int code = errno;
    (void)platform::remove_file(prepared.staged);
    return unexpected("cannot replace " + prepared.target.string() + ": " + io_text(code));
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prepared.target.c_str()));
  for (std::size_t i = 1; i < arguments.size(); ++i) argv.push_back(arguments[i].data());
  argv.push_back(nullptr);
  ::execv(prepared.target.c_str(), argv.data());
  return unexpected("cannot start the updated program: " + io_text(errno));
}

Result<void, std::string> open_with_installer(const PreparedUpdate& prepared) {
  const auto fail = [&](const std::string& why) {
    (void)platform::remove_file(prepared.target);
    return unexpected("the package installer could not be opened: " + why);
  };
  const auto installer = package_installer();
  if (!installer) return fail("no package installer found");
  // The installer asks for root itself (pkexec), so this one start may gain privileges.
  auto started = platform::start_interactive_program(
      *installer, installer_arguments(*installer, prepared.target), kInstallerSettle);
  if (!started) return fail(started.error());
  return {};
}

std::shared_ptr<const std::string> downloaded_package(UpdateSlots& slots) {
  auto slot = slots.package.lock();
  return slots.package.is_poisoned() ? nullptr : *slot;
}

std::optional<UpdateHandle> pending_update(UpdateSlots& slots) {
  auto slot = slots.pending.lock();
  return slots.pending.is_poisoned() ? std::nullopt : *slot;
}

}  // namespace

UpdateRoad update_road(const fs::path& dpkg_admin_dir) {
  if (platform::running_appimage_path()) return UpdateRoad::AppImage;
  if (installed_by_debian_package(dpkg_admin_dir) && package_installer_present()) {
    return UpdateRoad::DebianPackage;
  }
  return UpdateRoad::None;
}

bool can_install_updates(App& app) {
  return update_road(update_slots(app)->dpkg_admin_dir) != UpdateRoad::None;
}

Result<UpdateRoad, std::string> installable_road(const fs::path& dpkg_admin_dir) {
  const UpdateRoad road = update_road(dpkg_admin_dir);
  if (road == UpdateRoad::None) return unexpected(not_updatable_text());
  return road;
}

std::string_view manifest_entry_of(UpdateRoad road) {
  switch (road) {
    case UpdateRoad::AppImage:
      return kAppImageManifestEntry;
    case UpdateRoad::DebianPackage:
      return kDebianManifestEntry;
    case UpdateRoad::None:
      break;
  }
  return {};
}

Result<UpdateRoad, std::string> check_update_package(const UpdateHandle& update,
                                                     std::string_view package,
                                                     const fs::path& dpkg_admin_dir) {
  KV_TRY_VOID(verify_update_package(update, package));
  const UpdateRoad road = KV_TRY(installable_road(dpkg_admin_dir));
  switch (road) {
    case UpdateRoad::None:
      return unexpected(not_updatable_text());
    case UpdateRoad::AppImage:
      if (!package.starts_with("\x7f" "ELF")) {
        return unexpected(std::string("the update package is not an AppImage"));
      }
      break;
    case UpdateRoad::DebianPackage:
      if (!package.starts_with("!<arch>\ndebian-binary")) {
        return unexpected(std::string("the update package is not a Debian package"));
      }
      break;
  }
  return road;
}

Result<PreparedUpdate, std::string> stage_update_package(UpdateRoad road, std::string_view package,
                                                         const fs::path& staging_dir) {
  switch (road) {
    case UpdateRoad::AppImage:
      return stage_appimage(package);
    case UpdateRoad::DebianPackage:
      return stage_deb(package, staging_dir);
    case UpdateRoad::None:
      break;
  }
  return unexpected(not_updatable_text());
}

Result<void, std::string> hand_over_update(const UpdateHandle& update,
                                           const PreparedUpdate& prepared) {
  if (update.before_exit) update.before_exit();
  if (prepared.road == UpdateRoad::AppImage) return replace_appimage(prepared);
  return open_with_installer(prepared);
}

Result<void, std::string> update_install(App& app) {
  const auto slots = update_slots(app);
  std::unique_lock installing(slots->install_lock, std::try_to_lock);
  if (!installing.owns_lock()) {
    return unexpected(
        text::pick({"An update installation is already in progress", "更新安装已在进行"}));
  }
  const auto package = downloaded_package(*slots);
  if (!package) return unexpected(text::pick({"Update has not been downloaded yet", "更新尚未下载"}));
  const auto update = pending_update(*slots);
  if (!update) return unexpected(text::pick({"No pending update to install", "没有待安装的更新"}));
  const auto state = app.state<AppState>();
  if (!state) return unexpected(std::string("state AppState is not registered yet"));
  // Nothing is given back for an installation that cannot go ahead.
  const UpdateRoad road = KV_TRY(check_update_package(*update, *package, slots->dpkg_admin_dir));
  if (!state->change_exit_state(ExitState::Idle, ExitState::Preparing)) {
    return unexpected(
        text::pick({"Application is already preparing to exit", "应用已经在准备退出"}));
  }
  auto prepared = stage_update_package(road, *package, state->data_dir / "update");
  if (!prepared) {
    state->exit_state.store(ExitState::Idle);
    return unexpected(std::move(prepared).error());
  }
  {
    // The same give-back as a quit: the system proxy and, with TUN on, what TUN parked.
    auto exit_guard = state->exit_lock.lock();
    const bool tun = state->store.lock()->handle.store.engine.tun_enable;
    Result<void, std::string> given_back;
    if (state->sysproxy) given_back = restore_takeover_for_exit(app, *state->sysproxy, tun);
    if (!given_back) {
      state->exit_state.store(ExitState::Idle);
      (void)platform::remove_file(prepared->staged.empty() ? prepared->target : prepared->staged);
      return unexpected(std::move(given_back).error());
    }
  }
  auto handed = hand_over_update(*update, *prepared);
  // The before-exit hook's clean-up stops the core, deletes app.pid and lets the instance go:
  // once it has run, the program ends however the hand-over went.
  const bool cleaned_up = state->exit_state.load() == ExitState::Done;
  if (handed && road == UpdateRoad::DebianPackage) {
    // The installer replaces the program: it ends, through the exit flow when the clean-up could
    // not finish in the hook.
    if (!cleaned_up) {
      if (state->sysproxy) state->sysproxy->exiting.store(false);
      state->exit_state.store(ExitState::Idle);
    }
    request_app_exit(app, 0);
    return {};
  }
  if (handed) return {};
  std::string failure = std::move(handed).error();
  if (cleaned_up) {
    failure += text::pick(kGivenBackAndClosing);
    request_app_exit(app, 1);
  } else {
    if (state->sysproxy) state->sysproxy->exiting.store(false);
    state->exit_state.store(ExitState::Idle);
    failure += text::pick(kGivenBack);
  }
  emit_current_sysproxy_status(app);
  refresh_tray(app);
  return unexpected(std::move(failure));
}

}  // namespace korvalen::desktop
