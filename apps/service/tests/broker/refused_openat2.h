#pragma once

// For tests that hold what is opened where openat2 works against what is opened where a
// sandbox refuses it.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../../../../libs/korvalen-platform/tests/support/refusing_sandbox.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::service::testing {

// How this process's kernel, behind whatever seccomp filter it runs under, answers a harmless
// openat2: "openat2 works", or "openat2 " and the errno's name.
inline std::string openat2_probe() {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  const platform::UniqueFd fd(
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how)));
  return fd.valid() ? "openat2 works" : std::string("openat2 ") + ::strerrorname_np(errno);
}

// The lines `outcomes` gives here, once copies of the current test whose openat2 is refused
// (with ENOSYS as systemd does, with EPERM as older sandboxes do) have seen it refused and given
// the same lines. In such a copy: what it gives there, also reported to the test that started it.
template <typename Outcomes>
std::vector<std::string> outcomes_also_where_openat2_is_refused(const Outcomes& outcomes) {
  using platform::testing::Refusal;
  std::vector<std::string> lines = outcomes();
  if (platform::testing::in_refusing_copy()) {
    std::vector<std::string> report = {openat2_probe()};
    report.insert(report.end(), lines.begin(), lines.end());
    platform::testing::report_from_copy(report);
    return lines;
  }
  for (const auto& [error, probe] :
       {std::pair{ENOSYS, "openat2 ENOSYS"}, std::pair{EPERM, "openat2 EPERM"}}) {
    std::vector<std::string> copy =
        platform::testing::outcomes_in_refusing_copy({Refusal{SYS_openat2, error, 0}});
    if (copy.empty()) {
      ADD_FAILURE() << "no outcomes where " << probe;
      continue;
    }
    EXPECT_EQ(copy.front(), probe);
    copy.erase(copy.begin());
    EXPECT_EQ(copy, lines) << probe;
  }
  return lines;
}

// Where below `root` the file (device, inode) lies, as a path relative to `root`.
inline std::string place_below(const std::filesystem::path& root, dev_t device, ino_t inode) {
  struct stat entry {};
  if (::lstat(root.c_str(), &entry) == 0 && entry.st_dev == device && entry.st_ino == inode) {
    return "/";
  }
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (::lstat(item.path().c_str(), &entry) == 0 && entry.st_dev == device &&
        entry.st_ino == inode) {
      return item.path().lexically_relative(root).string();
    }
  }
  return "outside " + root.string();
}

}  // namespace korvalen::service::testing
