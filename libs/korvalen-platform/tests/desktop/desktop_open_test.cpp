/*
 * Runs open_url against throwaway shell scripts in place of the desktop's opener, so no browser
 * starts. The scripts leave a file behind, end with a chosen exit code or keep running, and the
 * tests compare that with the result open_url returns. The lookup test changes PATH and the
 * working directory, both shared by the whole process, and puts them back at its end.
 */
#include "korvalen/platform/desktop_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "../support/temp_dir.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

// An opener that records the address it was given and ends with `code`.
fs::path write_opener(const fs::path& dir, int code) {
  const fs::path script = dir / ("opener-" + std::to_string(code));
  // printf '%s' adds no newline and leaves % signs in the address alone, so the file can be
  // compared byte for byte. The unnamed stream closes at the end of this statement, before the
  // script is run; Linux refuses to execute a file still open for writing.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir / "opened").string()
                        << "\"\nexit " << code << "\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UrlOpener, HandsTheAddressToTheOpenerAndReportsHowItEnded) {
  testing::TempDir dir;
  // A shell would split this at & and run $(id), so an unchanged copy shows that none handled it.
  const std::string url = "https://code.example/issues/new/choose?a=1&b=$(id)";
  ASSERT_TRUE(open_url(url, {write_opener(dir.path(), 0)}));
  EXPECT_EQ(read(dir.path() / "opened"), url) << "one argument, no shell";

  EXPECT_EQ(open_url(url, {write_opener(dir.path(), 3)}).error().detail, "exit code 3");
  EXPECT_EQ(open_url(url, {dir.path() / "missing"}).error().detail,
            "No such file or directory (os error 2)");
  // Both scripts run above wrote this file, which would spoil the check after the loop.
  fs::remove(dir.path() / "opened");
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-x", ""}) {
    EXPECT_EQ(open_url(refused, {write_opener(dir.path(), 0)}).error().detail,
              "not a web address");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "opened")) << "refused addresses start nothing";
}

TEST(UrlOpener, TheOpenerIsLookedUpOnlyInAbsoluteDirectoriesOfPath) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::copy_file(write_opener(dir.path(), 0), dir.path() / "bin" / "xdg-open");
  const char* saved = std::getenv("PATH");
  const std::string kept = saved != nullptr ? saved : "";
  const fs::path cwd = fs::current_path();
  // From here the relative entry "bin" really leads to the copied program, so finding nothing
  // means the entry was skipped.
  fs::current_path(dir.path());
  ::setenv("PATH", "bin", 1);
  EXPECT_EQ(find_program_on_path("xdg-open"), std::nullopt) << "a relative entry is skipped";
  EXPECT_EQ(open_url("https://code.example/").error().detail, "xdg-open not found");
  ::setenv("PATH", ("bin:" + (dir.path() / "bin").string()).c_str(), 1);
  EXPECT_EQ(find_program_on_path("xdg-open"), dir.path() / "bin" / "xdg-open");
  fs::current_path(cwd);
  ::setenv("PATH", kept.c_str(), 1);
}

TEST(UrlOpener, AnOpenerThatKeepsRunningIsLeftToRun) {
  testing::TempDir dir;
  const fs::path script = dir.path() / "slow-opener";
  // exec turns the shell itself into the sleep, so the started process outlives the 200 ms given
  // to open_url.
  std::ofstream(script) << "#!/bin/sh\nexec sleep 3\n";
  ::chmod(script.c_str(), 0755);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(open_url("https://code.example/", {script, std::chrono::milliseconds(200)}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvalen::platform
