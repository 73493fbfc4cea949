// The installation the service trusts: every file and directory on the way to a program, links
// followed, root-owned and writable by nobody else. The trees are made beside this test program
// (the build tree), whose own directories must be trusted for the checks to mean anything.

#include "install/install_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "../../../../libs/korvalen-platform/tests/support/trusted_tree.h"

namespace korvalen::service {
namespace {

namespace fs = std::filesystem;

class InstallCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = platform::testing::TrustedTree::unavailable()) GTEST_SKIP() << *why;
    tree_.emplace();
    root_ = tree_->path();
  }

  fs::path program(const fs::path& relative, mode_t mode = 0755) {
    return tree_->program(relative, mode);
  }

  std::optional<platform::testing::TrustedTree> tree_;
  fs::path root_;
};

TEST_F(InstallCheck, TrustsOnlyWhatNobodyButRootCanChange) {
  const fs::path good = program("bin/mihomo");
  const fs::path group_writable = program("group/mihomo", 0775);
  const fs::path open_dir = program("open/mihomo");
  ::chmod(open_dir.parent_path().c_str(), 0777);
  const fs::path foreign = program("foreign/mihomo");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const fs::path foreign_dir = program("foreign-dir/mihomo");
  ASSERT_EQ(::chown(foreign_dir.parent_path().c_str(), 65534, 0), 0);

  // Links are followed, and what they lead through is checked as well.
  const fs::path linked = root_ / "links" / "mihomo";
  fs::create_directories(linked.parent_path());
  fs::create_symlink("../bin/mihomo", linked);
  const fs::path linked_open = root_ / "links" / "open";
  fs::create_symlink(open_dir, linked_open);
  const fs::path through_open = root_ / "links" / "through";
  fs::create_directory_symlink(open_dir.parent_path(), through_open);
  const fs::path loop = root_ / "links" / "loop";
  fs::create_symlink(loop, loop);
  fs::create_directories(root_ / "a-directory");
  // A link someone else owns, into a sound tree; a file nobody may run.
  const fs::path foreign_link = root_ / "links" / "foreign";
  fs::create_symlink(good, foreign_link);
  ASSERT_EQ(::lchown(foreign_link.c_str(), 65534, 65534), 0);
  const fs::path not_executable = program("plain/mihomo", 0644);

  const std::string base = root_.string();
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {good, ""},
      {linked, ""},
      {group_writable, group_writable.string() + " is writable by group or others"},
      {open_dir, base + "/open is writable by group or others"},
      {foreign, foreign.string() + " is not owned by root"},
      {foreign_dir, base + "/foreign-dir is not owned by root"},
      {linked_open, base + "/open is writable by group or others"},
      {through_open / "mihomo", base + "/open is writable by group or others"},
      {root_ / "missing", base + "/missing: No such file or directory (os error 2)"},
      {root_ / "a-directory", base + "/a-directory is not a regular file"},
      {loop, loop.string() + ": Too many levels of symbolic links (os error 40)"},
      {foreign_link, foreign_link.string() + " is not owned by root"},
      {not_executable, not_executable.string() + " is not executable"},
      {"relative/mihomo", "relative/mihomo is not an absolute path"},
  };
  for (const auto& [path, error] : cases) {
    const auto checked = check_root_owned_path(path);
    EXPECT_EQ(checked ? std::string() : checked.error(), error) << path;
  }
}

TEST_F(InstallCheck, TheInstallationFailsOnItsFirstUntrustedProgram) {
  const fs::path good = program("bin/korvalen-desktop");
  const fs::path bad = program("bin/mihomo", 0777);
  EXPECT_TRUE(check_installation({good}));
  const auto checked = check_installation({good, bad});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "installation is not trusted: " + bad.string() + " is writable by group or others");
}

}  // namespace
}  // namespace korvalen::service
