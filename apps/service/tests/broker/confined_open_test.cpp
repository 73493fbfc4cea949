// The confined opens answer the same with the kernel's openat2 and with the user-space walk a
// sandbox that refuses openat2 falls back to: the same file, or the same errno.

#include "broker/confined_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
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

// base/ is the directory opened beneath; the temporary directory itself is the root.
class Tree {
 public:
  // Builds the links, directories and special files that the case table names. Changing a name or
  // a target here changes the expected outcomes there.
  Tree() {
    const fs::path base = root() / "base";
    fs::create_directories(base / "sub");
    fs::create_directories(root() / "outside");
    write(base / "f", "f");
    write(base / "sub" / "g", "g");
    write(root() / "outside" / "h", "h");
    fs::create_symlink("f", base / "link_to_f");
    fs::create_symlink("sub", base / "linkdir");
    fs::create_symlink("missing", base / "dangling");
    fs::create_symlink("../outside/h", base / "up");
    fs::create_symlink("/outside/h", base / "abs");
    // Climbs further than base/ lies below the root. An open confined to the root stops each
    // surplus ".." there and so arrives at outside/h.
    fs::create_symlink("../../../../outside/h", base / "escape");
    fs::create_symlink("/", base / "to_root");
    fs::create_symlink("loop", base / "loop");
    // chain0 → chain1 → … → chain39 → f: 40 links, the most one resolution may follow.
    for (int i = 0; i < 40; ++i) {
      const std::string next = i == 39 ? "f" : "chain" + std::to_string(i + 1);
      fs::create_symlink(next, base / ("chain" + std::to_string(i)));
    }
    // One link more than the 40 allowed: this one leads to chain0, which makes 41 and must give
    // ELOOP.
    fs::create_symlink("chain0", base / "chain_too_long");
    // Opening a fifo for reading blocks until a writer comes, so the cases that open it pass
    // O_NONBLOCK.
    EXPECT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    // A sticky, world-writable directory holding another user's link.
    fs::create_directories(root() / "shared");
    ::chmod((root() / "shared").c_str(), 01777);
    fs::create_symlink("../base/f", root() / "shared" / "foreign");
    // Changes the owner of the link itself, not of the file it points to. Giving a file to another
    // user takes root, which is why the tests using this tree skip without it.
    EXPECT_EQ(::lchown((root() / "shared" / "foreign").c_str(), 65534, 65534), 0);
    root_fd_.reset(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    base_fd_.reset(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  const fs::path& root() const { return directory_.path(); }
  int root_fd() const { return root_fd_.get(); }
  int base_fd() const { return base_fd_.get(); }

  // What an open gave: the file's place in the tree and its type, or the errno's name.
  std::string describe(int fd, int error) const {
    if (fd < 0) return std::string("errno ") + ::strerrorname_np(error);
    // Takes over the descriptor, so a caller must not use or close it after describing it.
    UniqueFd owned(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return "fstat failed";
    const char* type = S_ISREG(status.st_mode)    ? "file "
                       : S_ISDIR(status.st_mode)  ? "dir "
                       : S_ISLNK(status.st_mode)  ? "link "
                       : S_ISFIFO(status.st_mode) ? "fifo "
                                                  : "other ";
    // The file is identified by device and inode, not by the path that was asked for, so an open
    // that landed on the wrong file shows up as a different place.
    return type + place_below(root(), status.st_dev, status.st_ino);
  }

 private:
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  // Declared before the descriptors, so that they are closed before the directory object is
  // destroyed.
  platform::testing::TempDir directory_;
  UniqueFd root_fd_;
  UniqueFd base_fd_;
};

// Selects both the starting directory and the opener: Beneath starts at base/ with the beneath
// opener, InRoot at the temporary directory and SystemRoot at "/", both with the in-root opener.
enum class Scope { Beneath, InRoot, SystemRoot };

struct Case {
  Scope scope;
  std::string path;
  std::uint64_t flags;
  std::string expected;  // empty: whatever the kernel answers here (a setting decides)
  // Set for a path that the open itself brings into being: its permissions are then checked too,
  // and it is removed afterwards.
  bool creates = false;
};

// Outcomes are matched to this table by index, so its order must stay fixed during a run. The same
// link is answered differently by scope: Beneath refuses "linkdir/g" with ELOOP, while InRoot
// follows "base/linkdir/g" to base/sub/g. Likewise a ".." above the start is EXDEV beneath and
// stops at the root in root.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {Scope::Beneath, "f", O_RDONLY, "file base/f"},
      {Scope::Beneath, "missing", O_RDONLY, "errno ENOENT"},
      {Scope::Beneath, "", O_RDONLY, "errno ENOENT"},
      {Scope::Beneath, ".", O_PATH, "dir base"},
      {Scope::Beneath, "linkdir/g", O_RDONLY, "errno ELOOP"},
      {Scope::Beneath, "link_to_f", O_RDONLY, "errno ELOOP"},
      {Scope::Beneath, "link_to_f", O_PATH, "link base/link_to_f"},
      {Scope::Beneath, "link_to_f/", O_PATH, "errno ELOOP"},
      {Scope::Beneath, "sub/", O_PATH, "dir base/sub"},
      {Scope::Beneath, "f/", O_RDONLY, "errno ENOTDIR"},
      {Scope::Beneath, "f/x", O_RDONLY, "errno ENOTDIR"},
      {Scope::Beneath, "../outside/h", O_RDONLY, "errno EXDEV"},
      {Scope::Beneath, "sub/../../outside/h", O_RDONLY, "errno EXDEV"},
      {Scope::Beneath, "sub/../f", O_RDONLY, "file base/f"},
      {Scope::Beneath, "/etc/passwd", O_RDONLY, "errno EXDEV"},
      {Scope::Beneath, "fifo", O_RDONLY | O_NONBLOCK, "fifo base/fifo"},
      {Scope::Beneath, "sub/new.log", O_WRONLY | O_CREAT | O_NONBLOCK, "file base/sub/new.log",
       true},
      {Scope::Beneath, "dangling", O_WRONLY | O_CREAT, "errno ELOOP"},
      {Scope::Beneath, "sub", O_PATH | O_DIRECTORY, "dir base/sub"},
      {Scope::Beneath, "linkdir", O_PATH | O_DIRECTORY, "errno ENOTDIR"},
      {Scope::InRoot, "base/f", O_RDONLY, "file base/f"},
      {Scope::InRoot, "/base/f", O_RDONLY, "file base/f"},
      {Scope::InRoot, "base/missing", O_PATH, "errno ENOENT"},
      {Scope::InRoot, "base/up", O_RDONLY, "file outside/h"},
      {Scope::InRoot, "base/abs", O_PATH, "file outside/h"},
      {Scope::InRoot, "base/escape", O_RDONLY, "file outside/h"},
      {Scope::InRoot, "../../base/f", O_RDONLY, "file base/f"},
      {Scope::InRoot, "base/sub/../../../outside/h", O_PATH, "file outside/h"},
      {Scope::InRoot, "base/linkdir/g", O_RDONLY, "file base/sub/g"},
      {Scope::InRoot, "base/linkdir/", O_PATH, "dir base/sub"},
      {Scope::InRoot, "base/to_root/base/f", O_PATH, "file base/f"},
      {Scope::InRoot, "base/to_root", O_PATH | O_DIRECTORY, "dir /"},
      {Scope::InRoot, "base/link_to_f", O_PATH | O_NOFOLLOW, "link base/link_to_f"},
      {Scope::InRoot, "base/loop", O_PATH, "errno ELOOP"},
      {Scope::InRoot, "base/chain0", O_RDONLY, "file base/f"},
      {Scope::InRoot, "base/chain_too_long", O_RDONLY, "errno ELOOP"},
      {Scope::InRoot, "base/dangling", O_PATH, "errno ENOENT"},
      {Scope::InRoot, "base/fifo", O_RDONLY | O_NONBLOCK, "fifo base/fifo"},
      {Scope::InRoot, "base/f/", O_PATH, "errno ENOTDIR"},
      {Scope::InRoot, "shared/foreign", O_PATH, ""},
      // Descriptor links of procfs are refused wherever they stand on the way.
      {Scope::SystemRoot, "proc/self/exe", O_PATH, "errno ELOOP"},
      {Scope::SystemRoot, "proc/self/root/etc", O_PATH, "errno ELOOP"},
  };
  return table;
}

using Opener = int (*)(int, const fs::path&, std::uint64_t, std::uint64_t);

// Runs the whole table with one pair of openers and returns one line per case, in table order. The
// tree is left as it was found, so that a second run with other openers meets the same files.
std::vector<std::string> outcomes(const Tree& tree, Opener beneath, Opener in_root) {
  const UniqueFd system_root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> lines;
  for (const Case& c : cases()) {
    const int start = c.scope == Scope::Beneath  ? tree.base_fd()
                      : c.scope == Scope::InRoot ? tree.root_fd()
                                                 : system_root.get();
    const Opener open = c.scope == Scope::Beneath ? beneath : in_root;
    // The mode is passed only along with O_CREAT, because openat2 answers EINVAL to a nonzero mode
    // without it.
    const int fd = open(start, c.path, c.flags, (c.flags & O_CREAT) != 0 ? 0600 : 0);
    // Saved at once, before another call can overwrite it. After a successful open the value means
    // nothing, and describe ignores it.
    const int error = errno;
    std::string line = tree.describe(fd, error);
    if (c.creates) {
      struct stat status {};
      // The file is looked up below base/, so a creating case must use the Beneath scope. If
      // nothing was created the mode is left out, and the line then differs from the expected one.
      if (::stat((tree.root() / "base" / c.path).c_str(), &status) == 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, " mode %o", status.st_mode & 07777);
        line += mode;
      }
      // Without the removal, the next run would open the existing file and never test creation.
      fs::remove(tree.root() / "base" / c.path);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> expected_outcomes(const std::vector<std::string>& kernel) {
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    // Only shared/foreign has no fixed answer: the kernel's protected_symlinks setting decides
    // whether another user's link in a sticky, world-writable directory is followed. Its observed
    // line is taken over as the expected one. The index check keeps a list that came back too
    // short from being read past its end.
    std::string line = c.expected.empty() && i < kernel.size() ? kernel[i] : c.expected;
    // Matches the suffix outcomes adds for a file created with 0600, such as "file
    // base/sub/new.log mode 600".
    if (c.creates) line += " mode 600";
    expected.push_back(std::move(line));
  }
  return expected;
}

TEST(ConfinedOpen, TheUserSpaceWalkAnswersAsTheKernelDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tree holds another user's link";
  const Tree tree;
  const std::vector<std::string> kernel = outcomes(tree, open_beneath, open_in_root);
  const std::vector<std::string> expected = expected_outcomes(kernel);
  const std::vector<std::string> walked = outcomes(tree, walk_beneath, walk_in_root);
  for (std::size_t i = 0; i < cases().size(); ++i) {
    // The kernel is held against the table and the walk against the kernel, so a failure tells
    // whether the expectation or the walk is off.
    EXPECT_EQ(kernel[i], expected[i]) << cases()[i].path;
    EXPECT_EQ(walked[i], kernel[i]) << cases()[i].path;
  }
}

TEST(ConfinedOpen, OpensTheSameWhereTheSandboxRefusesOpenat2) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tree holds another user's link";
  const Tree tree;
  const std::vector<std::string> lines = outcomes_also_where_openat2_is_refused(
      [&] { return outcomes(tree, open_beneath, open_in_root); });
  EXPECT_EQ(lines, expected_outcomes(lines));
}

// While another thread keeps swapping a directory on the way with a link that leads out of the
// tree (RENAME_EXCHANGE: the name is always one or the other), each walk opens the file inside or
// refuses; it never opens the one outside.
// The kernel gives up a ".." in a confined resolution when a rename or a mount happened anywhere
// on the system meanwhile (EAGAIN: it cannot tell that the ".." stayed inside), and says the open
// may be tried again. Another program renaming its own files is no reason to fail a user's open.
TEST(ConfinedOpen, ARenameElsewhereOnTheSystemDoesNotFailAnOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tree holds another user's link";
  const Tree tree;
  platform::testing::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "one") << "1";
  std::atomic<bool> stop{false};
  std::atomic<long> renames{0};
  std::thread renamer([&] {
    const fs::path one = elsewhere.path() / "one";
    const fs::path two = elsewhere.path() / "two";
    while (!stop.load()) {
      // Each turn renames the file there and back, so it starts again under its first name and the
      // count grows by two.
      if (::rename(one.c_str(), two.c_str()) == 0 && ::rename(two.c_str(), one.c_str()) == 0) {
        renames += 2;
      }
    }
  });
  std::map<std::string, int> seen;
  constexpr int kOpens = 20'000;
  for (int i = 0; i < kOpens; ++i) {
    // Both paths contain a ".." on purpose: without one the kernel has no reason to answer EAGAIN,
    // and the renames would test nothing.
    const UniqueFd beneath(open_beneath(tree.base_fd(), "sub/../f", O_RDONLY));
    ++seen[beneath.valid() ? "beneath: opened" : std::string("beneath: errno ") +
                                                     ::strerrorname_np(errno)];
    const UniqueFd in_root(open_in_root(tree.root_fd(), "base/sub/../../outside/h", O_RDONLY));
    ++seen[in_root.valid() ? "in root: opened" : std::string("in root: errno ") +
                                                     ::strerrorname_np(errno)];
  }
  stop = true;
  renamer.join();
  std::string summary;
  for (const auto& [outcome, count] : seen) summary += outcome + " x" + std::to_string(count) + "; ";
  // Shows that renames really happened; with none, the opens would succeed without any
  // disturbance.
  EXPECT_GT(renames.load(), 0);
  // Every one of the 20,000 opens must succeed: a single EAGAIN that reaches the caller lowers
  // this count and appears in the summary.
  EXPECT_EQ(seen["beneath: opened"], kOpens) << summary;
  EXPECT_EQ(seen["in root: opened"], kOpens) << summary;
}

// One thread keeps exchanging "a" with a link while each walker opens the same path again and
// again. What the opened file contains tells which side was reached, and the outcomes are counted
// by that text or by errno name.
TEST(ConfinedOpen, TheUserSpaceWalkStaysInsideWhileADirectoryOnTheWayTurnsIntoALink) {
  platform::testing::TempDir directory;
  const fs::path root = directory.path() / "root";
  const fs::path outside = directory.path() / "outside";
  fs::create_directories(root / "a" / "b");
  // The outside tree has the same b/file below it, so a walk that followed the link would succeed
  // and read "outside" instead of failing unnoticed.
  fs::create_directories(outside / "b");
  std::ofstream(root / "a" / "b" / "file") << "inside";
  std::ofstream(outside / "b" / "file") << "outside";
  const UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd.valid());

  struct Walker {
    const char* name;
    Opener open;
    const char* path;
  };
  // The paths that go back up make the walk handle ".." while the directory it came through may
  // already have been exchanged.
  const std::vector<Walker> walkers = {
      {"beneath", walk_beneath, "a/b/file"},
      {"beneath, back up on the way", walk_beneath, "a/b/../../a/b/file"},
      {"in root", walk_in_root, "a/b/file"},
      {"in root, back up on the way", walk_in_root, "a/../a/b/../b/file"},
  };
  // The link's target as written, relative and absolute: inside the root neither names a thing.
  for (const std::string& target : {std::string("../outside"), outside.string()}) {
    // In the second round this removes the first round's link. It relies on the directory being
    // back under "a", as the end of the loop ensures.
    fs::remove(root / "swap");
    fs::create_symlink(target, root / "swap");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        if (::renameat2(root_fd.get(), "a", root_fd.get(), "swap", RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    for (const Walker& walker : walkers) {
      SCOPED_TRACE(std::string(walker.name) + ", link to " + target);
      std::map<std::string, int> seen;
      // Looks up without inserting: seen[outcome] would add an entry with count 0, and the size of
      // the map is what tells how many different outcomes occurred.
      const auto times = [&seen](const std::string& outcome) {
        const auto found = seen.find(outcome);
        return found == seen.end() ? 0 : found->second;
      };
      // Each walker gets its own 20 seconds, so a race that never shows both sides ends in a
      // failed expectation, not in an endless loop.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Until the race has shown both sides: the directory walked through and the link met.
      while ((times("inside") == 0 || seen.size() < 2) &&
             std::chrono::steady_clock::now() < deadline) {
        const UniqueFd fd(walker.open(root_fd.get(), walker.path, O_RDONLY, 0));
        if (!fd.valid()) {
          ++seen[std::string("errno ") + ::strerrorname_np(errno)];
          continue;
        }
        char text[16] = {};
        const ssize_t length = ::pread(fd.get(), text, sizeof text - 1, 0);
        // An empty or failed read gets a name of its own, so it cannot pass for either file.
        ++seen[length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "unreadable"];
      }
      std::string summary;
      for (const auto& [outcome, count] : seen) {
        summary += outcome + " x" + std::to_string(count) + "; ";
      }
      // These checks must not leave the function: returning while the swapper is still joinable
      // would destroy its thread object and terminate the program.
      EXPECT_EQ(times("outside"), 0) << summary;
      EXPECT_EQ(times("unreadable"), 0) << summary;
      EXPECT_GT(times("inside"), 0) << summary;
      // With "outside" and "unreadable" ruled out, a second outcome can only be an errno, meaning
      // the walk met the link and refused it.
      EXPECT_GE(seen.size(), 2u) << "the race never showed the link: " << summary;
    }
    stop = true;
    // The thread must have ended before "a" is examined, or the name could change between the
    // check and the exchange.
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    // Whatever the name holds at the end, the directory is back under its own name.
    if (fs::is_symlink(root / "a")) {
      // An odd number of swaps leaves the link under "a"; one more exchange puts the directory
      // back for the next target.
      ASSERT_EQ(::renameat2(root_fd.get(), "a", root_fd.get(), "swap", RENAME_EXCHANGE), 0);
    }
  }
}

}  // namespace
}  // namespace korvalen::service
