#include "korvalen/platform/launch_at_login.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../support/temp_dir.h"
#include "korvalen/platform/files.h"

namespace korvalen::platform {
namespace {

TEST(LaunchAtLogin, TheEntryIsWrittenReadFreshAndRemoved) {
  testing::TempDir dir;
  const LaunchAtLogin facility(dir.path(), "/opt/Kor valen/bin/korvalen-desktop");
  EXPECT_FALSE(facility.query().value_or(true));
  ASSERT_TRUE(facility.enable());
  ASSERT_TRUE(facility.enable()) << "enabling twice is fine";
  EXPECT_TRUE(facility.query().value_or(false));
  const auto text = read_file(dir.path() / "autostart" / "com.tamsell.korvalen.desktop");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/Kor valen/bin/korvalen-desktop\"\n"), std::string::npos);

  // A change made outside the program shows at once.
  std::ofstream(facility.entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(facility.query().value_or(true));
  ASSERT_TRUE(facility.disable());
  ASSERT_TRUE(facility.disable()) << "an absent entry is not an error";
  EXPECT_FALSE(facility.query().value_or(true));
}

}  // namespace
}  // namespace korvalen::platform
