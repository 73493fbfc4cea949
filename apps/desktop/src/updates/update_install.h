#pragma once

// Installing a downloaded update. The program installs an update in one of two ways:
// - run as an AppImage (platform::running_appimage_path), the verified package replaces that
//   file and the new program is started in place of this process;
// - installed by the Debian package "korvalen" (our executable is listed among the package's
//   files), the verified .deb is opened with a graphical package installer (GNOME Software,
//   Discover or GDebi; the desktop's default for the type when it is one of them), and the
//   program ends once the installer has started, so that the installer can replace it.
// Each road reads its own entry of the release manifest, so that no check offers a package the
// installation would refuse.
// Any other installation cannot update itself: it offers no update and runs no periodic check.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "korvalen/base/result.h"
#include "updates/updater.h"

namespace korvalen::desktop {

inline constexpr std::string_view kDebianPackageName = "korvalen";

enum class UpdateRoad { None, AppImage, DebianPackage };

// Which way an update of the running installation goes. dpkg-query tells whether the Debian
// package installed us, from the dpkg database in `dpkg_admin_dir` (dpkg's own when empty). The
// Debian road needs a graphical package installer on PATH.
UpdateRoad update_road(const std::filesystem::path& dpkg_admin_dir);

// Whether the running installation can install an update (update_road is not None).
bool can_install_updates(App& app);

// The road of the running installation, or the text that it cannot install updates.
Result<UpdateRoad, std::string> installable_road(const std::filesystem::path& dpkg_admin_dir);

// The release manifest's entry for the packages of `road`; empty for None.
std::string_view manifest_entry_of(UpdateRoad road);

// A verified package, written where its road hands it over, not yet handed over.
struct PreparedUpdate {
  UpdateRoad road = UpdateRoad::None;
  std::filesystem::path target;  // the AppImage to replace; the .deb to open
  std::filesystem::path staged;  // the new AppImage beside its target; empty for a .deb
};

// The checks that come before anything of the running program is touched: the package's
// signature, the road of this installation and that the package is one for that road.
Result<UpdateRoad, std::string> check_update_package(const UpdateHandle& update,
                                                     std::string_view package,
                                                     const std::filesystem::path& dpkg_admin_dir);

// Writes the package where `road` hands it over: beside the AppImage, or as a .deb in
// `staging_dir`.
Result<PreparedUpdate, std::string> stage_update_package(UpdateRoad road, std::string_view package,
                                                         const std::filesystem::path& staging_dir);

// Runs the update's before-exit hook, then replaces the AppImage and starts it (returns only on
// failure), or opens the .deb with the package installer (returns once the installer runs).
// A failure removes what was staged.
Result<void, std::string> hand_over_update(const UpdateHandle& update,
                                           const PreparedUpdate& prepared);

// update_install: checks that the installation can go ahead, gives the system proxy back, then
// hands the package over. A failure after the give-back says so in its text and announces the
// system proxy's state; when the exit clean-up had already run, the program then ends.
Result<void, std::string> update_install(App& app);

}  // namespace korvalen::desktop
