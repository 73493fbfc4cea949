/*
 * Exercises private temporary directories, nameless files and the descriptor helpers that write,
 * size, read and rewind them. Most tests create a directory first, open the file inside it and do
 * everything else through the descriptor, since no path leads back to the file. The last test
 * reads a /proc file instead, where the stated size is of no help.
 */
#include "korvalen/platform/unnamed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

TEST(UnnamedFileTest, PrivateDirectoryIsOwnerOnlyAndGoesAway) {
  fs::path path;
  {
    auto directory = PrivateDirectory::create(system_temp_directory());
    ASSERT_TRUE(directory.has_value()) << directory.error().to_string();
    // Copied out because the directory object dies with this block, and its path is checked again
    // afterwards.
    path = directory->path();
    struct stat info {};
    // lstat does not follow a symbolic link, so the path itself has to be the directory. The mask
    // 07777 also covers the setuid, setgid and sticky bits.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(path.filename().string().rfind("korvalen-", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(UnnamedFileTest, FileHasNoNameAndKeepsItsBytes) {
  auto directory = PrivateDirectory::create(system_temp_directory());
  ASSERT_TRUE(directory.has_value());
  auto file = create_unnamed_file(directory->path());
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_TRUE(fs::is_empty(directory->path()));
  ASSERT_TRUE(write_all(file->get(), "hello world").has_value());
  EXPECT_EQ(*file_size(file->get()), 11u);
  EXPECT_EQ(*read_at(file->get(), 0, 100), "hello world");
  EXPECT_EQ(*read_at(file->get(), 6, 3), "wor");
  // An offset past the end, 20 in a file of 11 bytes, is a successful empty read and not an error.
  EXPECT_EQ(*read_at(file->get(), 20, 3), "");
  // ::read starts at the descriptor's own offset, so that must be back at 0 for 'h' to come next.
  ASSERT_TRUE(rewind_file(file->get()).has_value());
  char first = 0;
  ASSERT_EQ(::read(file->get(), &first, 1), 1);
  EXPECT_EQ(first, 'h');
  struct stat info {};
  ASSERT_EQ(::fstat(file->get(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 0u);
}

TEST(UnnamedFileTest, MissingDirectoryFails) {
  auto file = create_unnamed_file("/nonexistent/korvalen");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().os_code(), ENOENT);
}

TEST(UnnamedFileTest, ReadsLargeFilesWholeUpToTheLimit) {
  auto directory = PrivateDirectory::create(system_temp_directory());
  ASSERT_TRUE(directory.has_value());
  auto file = create_unnamed_file(directory->path());
  ASSERT_TRUE(file.has_value());
  const std::string bytes(300'000, 'x');
  ASSERT_TRUE(write_all(file->get(), bytes).has_value());
  EXPECT_EQ(read_at(file->get(), 0, 1'000'000)->size(), 300'000u);
  // With 300,000 bytes there, the limit alone sets this size.
  EXPECT_EQ(read_at(file->get(), 0, 200'001)->size(), 200'001u);
}

// A file may hold more than its size said when it was opened (it grew meanwhile, or it is one of
// /proc's, whose size reads 0): what it holds is read, up to the limit.
TEST(UnnamedFileTest, ReadsWhatAFileHoldsBeyondItsStatedSize) {
  const UniqueFd smaps(::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(smaps.get(), 0);
  ASSERT_EQ(*file_size(smaps.get()), 0u);
  const auto whole = read_at(smaps.get(), 0, 64 * 1024 * 1024);
  ASSERT_TRUE(whole.has_value());
  ASSERT_GT(whole->size(), 3 * 4096u);  // more than one small read's worth
  EXPECT_EQ(whole->back(), '\n');
  // The file is known to hold over 12,288 bytes, so exactly 5000 shows the limit cutting inside
  // the second 4096.
  EXPECT_EQ(read_at(smaps.get(), 0, 5000)->size(), 5000u);
  EXPECT_EQ(read_at(smaps.get(), 0, 10)->size(), 10u);
  EXPECT_EQ(read_at(smaps.get(), 0, 0)->size(), 0u);
}

}  // namespace
}  // namespace korvalen::platform
