/*
 * Checks that open_regular_file opens regular files with the right mode and descriptor flags, and
 * turns away directories, links and FIFOs with one common error. The tests work on real entries in
 * a temporary directory and then confirm that refused opens changed and created nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

class OpenRegularFileTest : public ::testing::Test {
 protected:
  std::string read_back(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay declared before dir_, which refers to its path; members are initialised in
  // declaration order.
  testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
};

// Without O_EXCL, so the same flags create the log on the first open and extend it on the next.
constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT;

TEST_F(OpenRegularFileTest, CreatesOwnerOnlyAndAppends) {
  const fs::path log = dir_ / "core-decision.log";
  // The file is opened anew for each line, so the second line survives beside the first only if
  // the open appends and does not truncate.
  for (const std::string line : {"one\n", "two\n"}) {
    auto file = open_regular_file(log, kAppend);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    ASSERT_TRUE(write_all(file->get(), line).has_value());
  }
  EXPECT_EQ(read_back(log), "one\ntwo\n");
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The descriptor blocks normally once open: the open's O_NONBLOCK is not left behind.
  auto file = open_regular_file(log, O_RDONLY);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);
  // Close-on-exec keeps the descriptor from passing to programs that this process starts.
  EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(OpenRegularFileTest, RefusesEverythingButARegularFile) {
  fs::create_directory(dir_ / "directory");
  std::ofstream(dir_ / "target") << "kept";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    int flags;
  };
  // An ordinary open of a FIFO waits for the other end, and none exists here, so the call has to
  // refuse without blocking. The dangling link is tried with O_CREAT, which would create "missing"
  // if the link were followed.
  for (const Case& c : {Case{"directory", kAppend}, Case{"directory", O_RDONLY},
                        Case{"link", kAppend}, Case{"link", O_RDONLY}, Case{"dangling", kAppend},
                        Case{"fifo", kAppend}, Case{"fifo", O_RDONLY}}) {
    auto file = open_regular_file(dir_ / c.name, c.flags);
    ASSERT_FALSE(file.has_value()) << c.name << " " << c.flags;
    EXPECT_EQ(file.error().to_string(), "expected a regular file") << c.name << " " << c.flags;
    EXPECT_EQ(file.error().kind(), IoErrorKind::InvalidInput);
  }
  EXPECT_EQ(read_back(dir_ / "target"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(OpenRegularFileTest, PassesOpenErrorsOnAsTheyAre) {
  auto file = open_regular_file(dir_ / "absent", O_RDONLY);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(file.error().os_code(), ENOENT);
  // O_CREAT creates a file but not its missing parent directory, so this fails despite the flag.
  EXPECT_EQ(open_regular_file(dir_ / "absent" / "deeper", kAppend).error().os_code(), ENOENT);
}

}  // namespace
}  // namespace korvalen::platform
