#pragma once

// Installing a downloaded update. On Linux the program updates itself only when it runs as an
// AppImage ($APPIMAGE names the file it was started from): the verified package replaces that
// file and the new program is started in place of this process. A program installed by the
// system's package manager is updated by that manager; its installation answers an error and
// the program keeps running.

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "korvalen/base/result.h"
#include "updates/updater.h"

namespace korvalen::desktop {

// Verifies `package` for `update`, runs its before-exit hook, replaces the AppImage and starts
// it. Returns only on failure.
Result<void, std::string> install_update_package(const UpdateHandle& update,
                                                 std::string_view package);

// update_install: gives the system proxy back, then installs the downloaded package. Null-like
// success only when the installer returns without ending the process.
Result<void, std::string> update_install(App& app);

}  // namespace korvalen::desktop
