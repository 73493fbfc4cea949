/*
 * Exercises the autostart entry through a full cycle of enabling, querying, editing and disabling,
 * then checks which program the entry starts when AppImage variables are set. Both tests read the
 * written file back and look for its Exec line, and both keep it inside a temporary directory.
 */
#include "korvalen/platform/launch_at_login.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../support/scoped_env.h"
#include "../support/temp_dir.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process_inspect.h"

namespace korvalen::platform {
namespace {

TEST(LaunchAtLogin, TheEntryIsWrittenReadFreshAndRemoved) {
  testing::TempDir dir;
  const LaunchAtLogin facility(dir.path(), "/opt/Kor valen/bin/korvalen-desktop");
  // The fallback is the value the check rejects, so a query that fails with an error fails the
  // test too. The later queries choose theirs the same way.
  EXPECT_FALSE(facility.query().value_or(true));
  ASSERT_TRUE(facility.enable());
  ASSERT_TRUE(facility.enable()) << "enabling twice is fine";
  EXPECT_TRUE(facility.query().value_or(false));
  const auto text = read_file(dir.path() / "autostart" / "com.tamsell.korvalen.desktop");
  ASSERT_TRUE(text);
  // The path contains a space, so the quotes have to be part of the written line.
  EXPECT_NE(text->find("Exec=\"/opt/Kor valen/bin/korvalen-desktop\"\n"), std::string::npos);

  // A change made outside the program shows at once.
  std::ofstream(facility.entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(facility.query().value_or(true));
  ASSERT_TRUE(facility.disable());
  ASSERT_TRUE(facility.disable()) << "an absent entry is not an error";
  EXPECT_FALSE(facility.query().value_or(true));
}

// Started from an AppImage, the entry starts the AppImage file, not the executable inside its
// mount; variables inherited from another AppImage, or naming no file, are not followed.
TEST(LaunchAtLogin, TheEntryOfAnAppImageStartsTheAppImageFile) {
  testing::TempDir dir;
  const std::filesystem::path image = dir.path() / "Korvalen-x86_64.AppImage";
  std::ofstream(image) << "image";
  // The test program's own directory plays the mount, since the running executable has to lie
  // inside APPDIR for the variables to count as ours.
  const std::filesystem::path own = current_executable_path().value();
  const std::string our_mount = own.parent_path().string();
  const struct {
    const char* name;
    std::string appimage;
    std::string appdir;
    // What the Exec line must name; `own` means the variables were not followed.
    std::filesystem::path started;
  } cases[] = {
      {"our AppImage", image.string(), our_mount, image},
      {"our AppImage, mount with a trailing slash", image.string(), our_mount + "/", image},
      {"another AppImage's variables", image.string(), (dir.path() / "mount").string(), own},
      {"a relative AppImage", "Korvalen-x86_64.AppImage", our_mount, own},
      {"an AppImage that is gone", (dir.path() / "gone.AppImage").string(), our_mount, own},
  };
  const testing::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  for (const auto& c : cases) {
    const testing::ScopedEnv appimage("APPIMAGE", c.appimage);
    const testing::ScopedEnv appdir("APPDIR", c.appdir);
    // An empty result becomes `own`, so one column covers both outcomes.
    EXPECT_EQ(running_appimage_path().value_or(own), c.started) << c.name;
    const auto facility = LaunchAtLogin::for_current_user();
    ASSERT_TRUE(facility) << c.name;
    // The rows share one configuration directory, so enabling must rewrite the entry left by the
    // row before. After the second row it names the image, and the third row expects `own`.
    ASSERT_TRUE(facility->enable()) << c.name;
    const auto text = read_file(facility->entry_path());
    ASSERT_TRUE(text) << c.name;
    EXPECT_NE(text->find("Exec=\"" + c.started.string() + "\"\n"), std::string::npos)
        << c.name << ": " << *text;
  }
}

}  // namespace
}  // namespace korvalen::platform
