// The mihomo handed to korvalen-service for TUN capture: a root-owned copy or a link, with every
// folder on the way root's and closed to others. The trees are made beside this test program
// (the build tree), whose own folders must be trusted for the checks to mean anything.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "../../../../libs/korvalen-platform/tests/support/trusted_tree.h"
#include "engine/start_chain.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

// Gives each test its own tree under root_ and the English texts, so the refusals can be compared
// word for word.
class TunCoreCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body is not run, so the empty tree_ is not
    // used; TearDown still runs.
    if (const auto why = platform::testing::TrustedTree::unavailable()) GTEST_SKIP() << *why;
    tree_.emplace();
    root_ = tree_->path();
    store::set_message_language("en");
  }
  void TearDown() override { store::set_message_language(""); }

  // The default 0755 lets the owner alone write and everyone run the file, which the check
  // accepts. The refusal cases pass 0775 or 0644 to break one of the two.
  fs::path file(const fs::path& relative, mode_t mode = 0755) {
    return tree_->program(relative, mode);
  }
  // libexec/<name> as a link to `target`.
  fs::path link_to(const std::string& name, const fs::path& target) {
    const fs::path path = root_ / "libexec" / name;
    fs::create_directories(path.parent_path());
    // A link stores its target as given and does not need it to exist; the missing and the looping
    // cases rely on that.
    fs::create_symlink(target, path);
    return path;
  }

  // Optional because the tree may be made only after SetUp has found that it can be.
  std::optional<platform::testing::TrustedTree> tree_;
  fs::path root_;
};

TEST_F(TunCoreCheck, ACopyOrALinkIsTakenWhenRootAloneCanChangeWhatItLeadsTo) {
  const fs::path copy = file("libexec/mihomo");
  const fs::path elsewhere = file("opt/bin/mihomo");
  const fs::path linked = link_to("linked", elsewhere);
  // Relative, through a link to a folder.
  fs::create_directory_symlink("opt/bin", root_ / "bin-link");
  // Read from libexec, "../bin-link/mihomo" leads to bin-link in the root, from there to opt/bin,
  // and so ends at opt/bin/mihomo.
  const fs::path relative = link_to("relative", "../bin-link/mihomo");

  // A plain file comes back as it was given; for a link the result is the file at its end, with
  // the folder link resolved as well.
  EXPECT_EQ(check_tun_core(copy).value(), copy);
  EXPECT_EQ(check_tun_core(linked).value(), elsewhere) << "the path the service will run";
  EXPECT_EQ(check_tun_core(relative).value(), elsewhere);
}

// Each candidate breaks a single rule and is otherwise sound, so the text must name that rule and
// the path that breaks it. When the fault lies behind a link, the text names the link too, since
// that is the path the user knows.
TEST_F(TunCoreCheck, ARefusalNamesTheRealCause) {
  const std::string prefix =
      "Linux TUN requires the mihomo core installed beside korvalen-service; ";
  const std::string base = root_.string();

  const fs::path open_target = file("open/mihomo");
  ::chmod(open_target.parent_path().c_str(), 0777);
  const fs::path into_open = link_to("into-open", open_target);
  // Both the folder and the file are absent; the text is expected to name the folder, the first
  // part of the path that is missing.
  const fs::path to_missing = link_to("to-missing", root_ / "nowhere" / "mihomo");
  const fs::path foreign_target = file("foreign/mihomo");
  // Giving a file to another user needs root, so a failure here ends the test before the cases are
  // compared.
  ASSERT_EQ(::chown(foreign_target.c_str(), 65534, 65534), 0);
  const fs::path to_foreign = link_to("to-foreign", foreign_target);
  const fs::path foreign_link = link_to("foreign-link", file("opt/bin/mihomo"));
  // lchown changes the link itself. chown would follow it and change the target, which is the case
  // above.
  ASSERT_EQ(::lchown(foreign_link.c_str(), 65534, 65534), 0);
  const fs::path group_writable = file("libexec/group-writable", 0775);
  const fs::path not_executable = file("libexec/plain", 0644);
  // The copy is sound, its folder is not.
  const fs::path in_open_folder = file("open-libexec/mihomo");
  ::chmod(in_open_folder.parent_path().c_str(), 0777);
  // The link points at itself, so following it never reaches a file and the check has to give up
  // after a number of links.
  const fs::path loop = link_to("loop", root_ / "libexec" / "loop");

  const struct {
    fs::path candidate;
    std::string reason;
  } cases[] = {
      {root_ / "libexec" / "missing",
       "file is missing, please repair the installation: " + base + "/libexec/missing"},
      {to_missing, to_missing.string() + " is a link to " + base + "/nowhere, which is missing"},
      {into_open, "the folder " + base + "/open is writable by group or others (" +
                      into_open.string() + " is a link that leads there)"},
      {to_foreign, foreign_target.string() + " is not owned by root (" + to_foreign.string() +
                       " is a link that leads there)"},
      {foreign_link, "the link " + foreign_link.string() + " is not owned by root"},
      {group_writable, group_writable.string() + " is writable by group or others"},
      {not_executable, not_executable.string() + " is not executable"},
      {in_open_folder, "the folder " + base + "/open-libexec is writable by group or others"},
      {loop, loop.string() + " leads through too many links"},
  };
  // An accepted candidate is turned into the word "accepted", so a wrong acceptance shows up as a
  // plain text difference and error() is not read from a success.
  for (const auto& c : cases) {
    const auto checked = check_tun_core(c.candidate);
    EXPECT_EQ(checked ? std::string("accepted") : checked.error(), prefix + c.reason)
        << c.candidate;
  }

  // The same candidates again in Chinese: the paths stay as they are, and the sentence and the
  // remark about the link are both translated.
  store::set_message_language("zh");
  EXPECT_EQ(check_tun_core(into_open).error(),
            "Linux TUN 需要与 korvalen-service 一同安装的 mihomo 内核；文件夹 " + base +
                "/open 可被用户组或其他用户写入（" + into_open.string() + " 是通往该处的链接）");
  EXPECT_EQ(check_tun_core(root_ / "libexec" / "missing").error(),
            "Linux TUN 需要与 korvalen-service 一同安装的 mihomo 内核；当前缺少该文件，请修复安装：" +
                base + "/libexec/missing");
}

}  // namespace
}  // namespace korvalen::desktop
