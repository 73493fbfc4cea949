// The caller's files are opened, and refused with the same texts, whether the kernel resolves
// the paths (openat2) or a sandbox refuses openat2 and the user-space walk does.

#include "broker/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../libs/korvalen-platform/tests/support/temp_dir.h"
#include "broker/refused_openat2.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::service {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using testing::outcomes_also_where_openat2_is_refused;
using testing::place_below;

// A caller's view of the file system: the temporary directory stands for its root.
class CallerView {
 public:
  // Lays out the tree that the case tables name by path, then fills caller_ from this process's
  // own ids, so that the caller is the user who made the files.
  CallerView() {
    const fs::path user = root() / "home" / "user";
    fs::create_directories(user / "profile" / "providers");
    write(user / "profile" / "config.yaml", "config");
    write(user / "profile" / "providers" / "r.yaml", "rules");
    write(user / "old.log", "old");
    // 0640 differs from the 600 expected of a newly created log, so the case can tell a kept mode
    // from a fresh one.
    fs::permissions(user / "old.log", fs::perms(0640));
    write(root() / "elsewhere.yaml", "elsewhere");
    // A plain blocking open of a FIFO waits for the other end, which nothing here opens, so an
    // opener has to refuse these without hanging on them.
    EXPECT_EQ(::mkfifo((user / "profile" / "fifo.yaml").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((user / "log-fifo").c_str(), 0600), 0);
    fs::create_symlink("profile/config.yaml", user / "link.yaml");
    fs::create_symlink("profile/config.yaml", user / "log-link");
    fs::create_symlink("profile", user / "linked");
    fs::create_symlink("../../elsewhere.yaml", user / "up");
    // Five '..' from two levels down go past the top. At a root '..' stays put, so this must end
    // at elsewhere.yaml under the caller's root and not climb out of the temporary directory.
    fs::create_symlink("../../../../../elsewhere.yaml", user / "escape");
    fs::create_symlink("/elsewhere.yaml", user / "abs");
    fs::create_symlink("loop", user / "loop");
    fs::create_symlink("/home", root() / "alias");

    caller_.pid = ::getpid();
    caller_.uid = ::geteuid();
    caller_.gid = ::getegid();
    caller_.groups.resize(static_cast<std::size_t>(::getgroups(0, nullptr)));
    ::getgroups(static_cast<int>(caller_.groups.size()), caller_.groups.data());
    caller_.root =
        std::make_shared<const UniqueFd>(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  const fs::path& root() const { return directory_.path(); }
  const Caller& caller() const { return caller_; }

 private:
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  // Declared before caller_ so that it is destroyed last, after caller_ has let go of its
  // reference to the directory's descriptor.
  platform::testing::TempDir directory_;
  Caller caller_;
};

struct FilesCase {
  std::vector<fs::path> allowed;
  UserFileRequest request;
  std::string expected;
};

std::string octal(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

// The contents tell which file was opened, since each regular file in the tree holds its own text.
// A sibling that was not found reads "none", and the log part is left out when no log was opened.
std::string describe(const UserFiles& files) {
  std::string text = "config " + read_limited(files.config.get(), 100).value_or("unreadable");
  for (const auto& sibling : files.siblings) {
    text += ", sibling " + (sibling ? read_limited(sibling->get(), 100).value_or("unreadable")
                                    : std::string("none"));
  }
  if (files.log.valid()) {
    struct stat status {};
    ::fstat(files.log.get(), &status);
    text += ", log " + std::string(S_ISREG(status.st_mode) ? "file" : "not a file") + " mode " +
            octal(status.st_mode & 07777) + " size " + std::to_string(status.st_size);
  }
  return text;
}

// An empty log path asks for no log. A missing sibling is reported as none, while a missing config
// refuses the whole request. /home/user/profile/../config.yaml would still lie inside /home/user,
// yet it is refused as outside, so a '..' fails even where it would not leave the directory.
std::vector<FilesCase> files_cases() {
  const std::vector<fs::path> home = {"/home/user"};
  const fs::path config = "/home/user/profile/config.yaml";
  const fs::path log = "/home/user/core.log";
  const std::string links(kLinksInServicePaths);
  const std::string outside(kOutsideAllowedDirectories);
  return {
      {home,
       {config, {"GeoIP.dat", "providers/r.yaml"}, log},
       "config config, sibling none, sibling rules, log file mode 600 size 0"},
      // A log that exists keeps its mode and loses its content.
      {home, {config, {}, "/home/user/old.log"}, "config config, log file mode 640 size 0"},
      {home,
       {"/home/user/profile/missing.yaml", {}, log},
       "No such file or directory (os error 2)"},
      {home, {"/home/user/linked/config.yaml", {}, log}, links},
      {home, {"/home/user/link.yaml", {}, log}, links},
      {home, {config, {"../link.yaml"}, {}}, outside},
      {home, {"/home/user/profile/../config.yaml", {}, log}, outside},
      {home, {"/elsewhere.yaml", {}, log}, outside},
      {home, {"/home/user/profile/fifo.yaml", {}, log}, std::string(kNotRegularSource)},
      {home, {config, {}, "/home/user/log-fifo"}, std::string(kNotRegularLog)},
      {home, {config, {}, "/home/user/log-link"}, links},
      // The allowed directory itself is found through a link that stays in the caller's root.
      {{"/alias/user"}, {"/alias/user/profile/config.yaml", {}, {}}, "config config"},
  };
}

struct IdentifyCase {
  fs::path path;
  std::string expected;
};

// Identifying follows links where opening refuses them: link.yaml is an error above but leads to
// config.yaml here. For /alias/user/link.yaml, alias gives /home, and the link then gives
// profile/config.yaml beside it.
const std::vector<IdentifyCase> identify_cases = {
    {"/home/user/profile/config.yaml", "home/user/profile/config.yaml"},
    {"/../../home/user/profile/config.yaml", "home/user/profile/config.yaml"},
    {"/home/user/up", "elsewhere.yaml"},
    {"/home/user/escape", "elsewhere.yaml"},
    {"/home/user/abs", "elsewhere.yaml"},
    {"/alias/user/link.yaml", "home/user/profile/config.yaml"},
    {"/home/user/missing", "No such file or directory (os error 2)"},
    {"/home/user/loop", "Too many levels of symbolic links (os error 40)"},
};

std::vector<std::string> outcomes() {
  // Each run needs a fresh tree, because the cases create core.log and empty old.log, which would
  // otherwise carry over.
  const CallerView view;
  std::vector<std::string> lines;
  for (const FilesCase& c : files_cases()) {
    auto files = open_user_files(view.caller(), c.allowed, c.request);
    lines.push_back(files ? describe(*files) : files.error());
  }
  for (const IdentifyCase& c : identify_cases) {
    auto identity = identify_as_caller(view.caller(), c.path);
    // Looking up the device and inode checks which file was reached, however its path was spelled.
    lines.push_back(identity ? place_below(view.root(), identity->device, identity->inode)
                             : identity.error());
  }
  return lines;
}

// Must go through the tables in the same order as outcomes(), since the lists are compared line by
// line.
std::vector<std::string> expected_outcomes() {
  std::vector<std::string> lines;
  for (const FilesCase& c : files_cases()) lines.push_back(c.expected);
  for (const IdentifyCase& c : identify_cases) lines.push_back(c.expected);
  return lines;
}

TEST(UserFiles, OpensAndRefusesTheSameWhereTheSandboxRefusesOpenat2) {
  if (::geteuid() != 0) GTEST_SKIP() << "the files are opened with the caller's identity";
  // Passes the function itself, because it has to run again in the copies whose openat2 is
  // refused.
  EXPECT_EQ(outcomes_also_where_openat2_is_refused(outcomes), expected_outcomes());
}

}  // namespace
}  // namespace korvalen::service
