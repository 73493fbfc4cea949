/*
 * Tests the file functions against a real temporary directory: atomic writes and copies, directory
 * creation, examining, reading, listing, renaming and removing. Each FilesTest gets a fresh
 * directory, sets up its state with plain streams and std::filesystem, calls the function under
 * test and then compares contents, modes and the sorted list of names left behind. That list is
 * how leftovers of temporary files show up. Failures are provoked with real obstacles or with
 * ScopedFileFault, which makes a chosen step fail, and inotify reveals temporary names that are
 * gone before the call returns.
 */
#include "korvalen/platform/files.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvalen/platform/file_copy.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

// Reads through a plain stream, so the checks do not depend on read_file. A file that cannot be
// opened reads as empty, so this alone does not tell a missing file from an empty one.
std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes in place with the default mode, without going through the code under test.
void put_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Does not follow links. Returns 0 when the path cannot be examined, which matches none of the
// modes expected here.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order; expected lists must therefore be written
// in byte order too.
Names names_in(const fs::path& dir) {
  Names names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Looks at the entry itself, so a dangling link counts as existing.
bool exists_itself(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// The names of the files created in `dir` while `action` runs, in creation order. Temporary
// files are gone again by the time write_file_atomic returns; this is how a test sees them.
Names names_created_during(const fs::path& dir, const std::function<void()>& action) {
  // Non-blocking, so that the reading loop below ends once the queue is empty instead of waiting
  // for further events.
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) {
    ADD_FAILURE() << "inotify_init1: " << std::strerror(errno);
    return {};
  }
  if (::inotify_add_watch(inotify, dir.c_str(), IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify_add_watch: " << std::strerror(errno);
    ::close(inotify);
    return {};
  }
  // Must come after the watch is added, since earlier creations are not reported. The kernel
  // queues the events until they are read below.
  action();

  Names created;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t count = ::read(inotify, buffer.data(), buffer.size());
    if (count <= 0) break;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(count);) {
      inotify_event event{};
      // Copied out because the byte buffer gives no promise of alignment for the struct.
      std::memcpy(&event, buffer.data() + offset, sizeof event);
      const char* name = buffer.data() + offset + sizeof event;
      // The length includes padding NULs after the name, and strnlen drops them.
      if (event.len > 0) created.emplace_back(name, ::strnlen(name, event.len));
      // Records vary in size: the next one starts after the header and the padded name.
      offset += sizeof event + event.len;
    }
  }
  ::close(inotify);
  return created;
}

// The parts of a temporary file's name. The pid stays text because it is compared as text; the
// other two numbers are compared by value.
struct TempName {
  std::string name;
  std::string pid;
  std::uint64_t nanos = 0;
  std::uint64_t sequence = 0;
};

// Splits ".{name}.{pid}.{nanos}.{seq}.tmp"; numbers are decimal without leading zeros.
std::optional<TempName> parse_temp_name(const std::string& temp) {
  // The first group is greedy, so dots in the target's name stay in it:
  // ".settings.json.12.34.5.tmp" gives name "settings.json", pid 12, nanos 34 and sequence 5.
  static const std::regex form(R"(\.(.*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.tmp)");
  std::smatch parts;
  if (!std::regex_match(temp, parts, form)) return std::nullopt;
  return TempName{parts[1], parts[2], std::stoull(parts[3]), std::stoull(parts[4])};
}

// Sets the umask for a scope and puts the old one back. The umask belongs to the whole process, so
// it also affects files made by other threads meanwhile. Copying is disabled because each copy
// would restore it again.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Gives each test an empty directory of its own and removes it afterwards, with whatever the test
// left inside.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvalen-files-XXXXXX").native();
    // mkdtemp overwrites the X characters in place, so it needs a writable string, which then
    // holds the real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }

  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so a failed clean-up
    // does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

// ---- write_file_atomic ----

TEST_F(FilesTest, WriteCreatesMissingTargetOwnerOnlyWhateverTheUmask) {
  // A zero umask strips no permission bits, so the 0600 expected below has to come from the write
  // itself.
  const ScopedUmask open_umask(0);
  const fs::path target = dir_ / "settings.json";

  ASSERT_TRUE(write_file_atomic(target, "{\"a\":1}"));

  EXPECT_EQ(contents_of(target), "{\"a\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir_), Names{"settings.json"});
}

TEST_F(FilesTest, WriteStoresContentExactly) {
  // The explicit length keeps the bytes after the embedded NUL, where a C string would end.
  const std::string binary("a\0b\xff\n", 5);
  // Three bytes over 5 MiB, so the content is no multiple of a power-of-two block size and ends in
  // a partial block.
  const std::string large(5 * 1024 * 1024 + 3, 'x');
  for (const std::string& content : {std::string(), std::string("plain"), binary, large}) {
    SCOPED_TRACE(content.size());
    const fs::path target = dir_ / "data";
    ASSERT_TRUE(write_file_atomic(target, content));
    EXPECT_EQ(contents_of(target), content);
    EXPECT_EQ(names_in(dir_), Names{"data"});
  }
}

TEST_F(FilesTest, WriteReplacesLongerContentWhole) {
  const fs::path target = dir_ / "profile";
  // Longer than the new content, so overwriting without truncation would leave a visible tail.
  put_file(target, "a much longer previous content");

  ASSERT_TRUE(write_file_atomic(target, "new"));

  EXPECT_EQ(contents_of(target), "new");
  EXPECT_EQ(names_in(dir_), Names{"profile"});
}

TEST_F(FilesTest, WriteRefusesTargetThatIsNotARegularFile) {
  put_file(dir_ / "real", "real content");
  fs::create_directory(dir_ / "real-dir");
  struct Case {
    const char* name;
    void (*make)(const fs::path& target);
  };
  // The link targets are relative and resolve from the link's own directory, which lets these
  // functions do without captures and fit a plain function pointer.
  const Case cases[] = {
      {"directory", [](const fs::path& t) { fs::create_directory(t); }},
      {"link to file", [](const fs::path& t) { fs::create_symlink("real", t); }},
      {"link to directory", [](const fs::path& t) { fs::create_symlink("real-dir", t); }},
      {"dangling link", [](const fs::path& t) { fs::create_symlink("nowhere", t); }},
      {"fifo", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "target";
    c.make(target);
    const Names before = names_in(dir_);
    const fs::file_type type_before = fs::symlink_status(target).type();

    Result<void, IoError> result;
    const Names created =
        names_created_during(dir_, [&] { result = write_file_atomic(target, "new"); });

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IoError::invalid_input("expected a regular file"));
    // The refusal has to come before a temporary file is made, not after one is made and cleaned
    // up.
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(names_in(dir_), before);
    EXPECT_EQ(fs::symlink_status(target).type(), type_before);
    EXPECT_EQ(contents_of(dir_ / "real"), "real content");
    EXPECT_TRUE(fs::is_empty(dir_ / "real-dir"));
    // Removes a link itself and not what it leads to, so "real" and "real-dir" survive for the
    // next case.
    fs::remove(target);
  }
}

TEST_F(FilesTest, WriteIntoMissingDirectoryFailsAndCreatesNothing) {
  const auto result = write_file_atomic(dir_ / "missing" / "settings.json", "new");

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), IoError::from_errno(ENOENT));
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(FilesTest, FailedStepKeepsPreviousStateAndLeavesNoTemporaryFile) {
  struct Case {
    testing::FileStep step;
    int code;
  };
  const Case cases[] = {
      {testing::FileStep::Create, EACCES},
      {testing::FileStep::Write, ENOSPC},
      {testing::FileStep::Sync, EIO},
      {testing::FileStep::Rename, EXDEV},
  };
  const fs::path target = dir_ / "settings.json";
  // Both starting points matter: a failed replacement must keep the old content, and a failed
  // first write must not leave a target behind.
  for (const bool target_existed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "step " << static_cast<int>(c.step) << ", existed " << target_existed);
      // Succeeds when nothing is there, so each case starts from a known state.
      fs::remove(target);
      if (target_existed) put_file(target, "old");
      {
        // While this object lives, the chosen step fails with the given errno. The block ends it
        // before the directory is checked and the next case is armed.
        const testing::ScopedFileFault fault(c.step, c.code);
        const auto result = write_file_atomic(target, "new");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), IoError::from_errno(c.code));
      }
      if (target_existed) {
        EXPECT_EQ(contents_of(target), "old");
        EXPECT_EQ(names_in(dir_), Names{"settings.json"});
      } else {
        EXPECT_TRUE(names_in(dir_).empty());
      }
    }
  }
}

// A staged write touches the target only when placed; one dropped unplaced leaves nothing.
TEST_F(FilesTest, AStagedFileReplacesTheTargetOnlyWhenPlaced) {
  const fs::path target = dir_ / "store.json";
  put_file(target, "old");
  {
    // Leaves scope without being placed, which must remove its temporary file.
    auto staged = StagedFile::write(target, "dropped");
    ASSERT_TRUE(staged);
    EXPECT_EQ(names_in(dir_).size(), 2u) << "the new content waits beside the target";
    EXPECT_EQ(contents_of(target), "old");
  }
  EXPECT_EQ(names_in(dir_), Names{"store.json"});
  EXPECT_EQ(contents_of(target), "old");

  auto staged = StagedFile::write(target, "placed");
  ASSERT_TRUE(staged);
  // The waiting file must follow the move, so that the new object can still place it. place() is
  // called on an rvalue because it uses the object up.
  StagedFile moved = std::move(*staged);
  EXPECT_EQ(moved.target(), target);
  ASSERT_TRUE(std::move(moved).place());
  EXPECT_EQ(contents_of(target), "placed");
  EXPECT_EQ(names_in(dir_), Names{"store.json"});

  auto refused = StagedFile::write(target, "new");
  ASSERT_TRUE(refused);
  {
    const testing::ScopedFileFault fault(testing::FileStep::Rename, EXDEV);
    // `refused` is still alive at the checks below, so the temporary file must be gone as soon as
    // place() fails and not only when the object is destroyed.
    EXPECT_EQ(std::move(*refused).place().error(), IoError::from_errno(EXDEV));
  }
  EXPECT_EQ(contents_of(target), "placed");
  EXPECT_EQ(names_in(dir_), Names{"store.json"});

  fs::create_directory(dir_ / "folder");
  // An unsuitable target is refused while staging, before there is anything to place.
  EXPECT_FALSE(StagedFile::write(dir_ / "folder", "new"));
  EXPECT_EQ(names_in(dir_), (Names{"folder", "store.json"}));
}

TEST_F(FilesTest, CopyKeepsTheSourceBytesAfterTheSourceIsReplacedAndFailsLikeAWrite) {
  const fs::path source = dir_ / "store.json";
  const fs::path copy = dir_ / "copy.json";
  ASSERT_TRUE(write_file_atomic(source, "first"));
  ASSERT_TRUE(copy_file_atomic(source, copy));
  // Would show through if the copy were a symbolic link to the source.
  ASSERT_TRUE(write_file_atomic(source, "second"));
  EXPECT_EQ(contents_of(copy), "first");
  EXPECT_EQ(contents_of(source), "second");

  // The source now holds "second" and the copy "first", so a copy that got through despite the
  // fault would be noticed.
  for (const testing::FileStep step : {testing::FileStep::Create, testing::FileStep::Write,
                                       testing::FileStep::Sync, testing::FileStep::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    {
      const testing::ScopedFileFault fault(step, EIO);
      const auto result = copy_file_atomic(source, copy);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), IoError::from_errno(EIO));
    }
    EXPECT_EQ(contents_of(copy), "first");
    EXPECT_EQ(names_in(dir_), (Names{"copy.json", "store.json"}));
  }

  const auto missing = copy_file_atomic(dir_ / "missing.json", copy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  fs::create_directory(dir_ / "folder");
  // A directory as source is refused as well, and the earlier copy stays untouched.
  EXPECT_FALSE(copy_file_atomic(dir_ / "folder", copy));
  EXPECT_EQ(contents_of(copy), "first");
}

TEST_F(FilesTest, FaultSkipLetsEarlierWritesThroughUntilDisarmed) {
  const fs::path target = dir_ / "settings.json";
  {
    // With a skip of 1 the first write passes and both later ones fail: the fault stays armed
    // after it first strikes.
    const testing::ScopedFileFault fault(testing::FileStep::Write, ENOSPC, /*skip=*/1);
    ASSERT_TRUE(write_file_atomic(target, "first"));
    for (const char* later : {"second", "third"}) {
      const auto result = write_file_atomic(target, later);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().os_code(), ENOSPC);
    }
    EXPECT_EQ(contents_of(target), "first");
  }
  // The fault ended with the block above, so writing works again.
  ASSERT_TRUE(write_file_atomic(target, "after"));
  EXPECT_EQ(contents_of(target), "after");
  EXPECT_EQ(names_in(dir_), Names{"settings.json"});
}

TEST_F(FilesTest, ConcurrentWritersAllSucceedAndReadersOnlyEverSeeWholeContents) {
  constexpr int kWriters = 8;
  constexpr int kWritesEach = 40;
  // Each content is unique in letter, length and number: writer 2 with n 3 gives 4117 times 'c'
  // followed by "3". A mixture of two writes or a cut-off one is therefore not in the set.
  const auto content_for = [](int writer, int n) {
    return std::string(4096 + 7 * n, static_cast<char>('a' + writer)) + std::to_string(n);
  };
  // Filled completely before a thread starts, so the reader can search it without a lock.
  std::set<std::string> written;
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int n = 0; n < kWritesEach; ++n) written.insert(content_for(writer, n));
  }
  const fs::path target = dir_ / "state";
  ASSERT_TRUE(write_file_atomic(target, "initial"));
  written.insert("initial");

  std::atomic<int> failed_writes{0};
  std::atomic<int> torn_reads{0};
  std::atomic<bool> writers_done{false};
  // One place for each writer and one for the reader, so that they all start together.
  std::latch start(kWriters + 1);
  std::thread reader([&] {
    start.arrive_and_wait();
    while (!writers_done.load()) {
      const auto seen = read_file(target);
      // A read that fails counts as torn too, because the target must exist at every moment while
      // it is being replaced.
      if (!seen || written.count(*seen) == 0) ++torn_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      start.arrive_and_wait();
      for (int n = 0; n < kWritesEach; ++n) {
        if (!write_file_atomic(target, content_for(writer, n))) ++failed_writes;
      }
    });
  }
  // The writers are joined before the flag is set, so the reader keeps checking until the last
  // write. Joining the reader first would wait forever, since its loop ends only on that flag.
  for (std::thread& thread : writers) thread.join();
  writers_done = true;
  reader.join();

  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  // Which writer comes last is left open; the final content just has to be one of the complete
  // ones.
  EXPECT_EQ(written.count(contents_of(target)), 1u);
  EXPECT_EQ(names_in(dir_), Names{"state"});
}

TEST_F(FilesTest, TemporaryNamesCarryTargetNamePidClockAndSequence) {
  const fs::path target = dir_ / "settings.json";
  // Read before and after the writes, so that the clock values in the names can be checked against
  // both ends.
  const std::uint64_t before = unix_time_nanos();
  const Names created = names_created_during(dir_, [&] {
    ASSERT_TRUE(write_file_atomic(target, "one"));
    ASSERT_TRUE(write_file_atomic(target, "two"));
  });
  const std::uint64_t after = unix_time_nanos();

  // Renaming onto the target raises no creation event, so two writes give two names, both
  // temporary.
  ASSERT_EQ(created.size(), 2u);
  const auto first = parse_temp_name(created[0]);
  const auto second = parse_temp_name(created[1]);
  ASSERT_TRUE(first) << created[0];
  ASSERT_TRUE(second) << created[1];
  for (const TempName& temp : {*first, *second}) {
    EXPECT_EQ(temp.name, "settings.json");
    EXPECT_EQ(temp.pid, std::to_string(::getpid()));
    EXPECT_LE(before, temp.nanos);
    EXPECT_LE(temp.nanos, after);
  }
  // Holds because nothing else in the process writes a file between the two calls.
  EXPECT_EQ(second->sequence, first->sequence + 1);
}

TEST_F(FilesTest, WriteAcceptsTargetNamesNearTheLengthLimit) {
  // 127 characters of two bytes each make 254 bytes, near the limit of 255 bytes for a file name.
  std::string two_byte_chars;
  for (int i = 0; i < 127; ++i) two_byte_chars += "\xc3\xa9";
  // With the added parts these names no longer fit, so the target's name is shortened inside the
  // temporary one. Dropping a whole two-byte character can leave one byte unused, which is why 254
  // is accepted below as well as 255.
  for (const std::string& name : {std::string(250, 'n'), std::string(255, 'n'), two_byte_chars}) {
    SCOPED_TRACE(name.size());
    const fs::path target = dir_ / name;
    const Names created =
        names_created_during(dir_, [&] { ASSERT_TRUE(write_file_atomic(target, "content")); });

    EXPECT_EQ(contents_of(target), "content");
    EXPECT_EQ(names_in(dir_), Names{name});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_LE(created[0].size(), 255u);
    const auto temp = parse_temp_name(created[0]);
    ASSERT_TRUE(temp) << created[0];
    // Shortened only as far as needed, and never inside a character.
    EXPECT_GE(created[0].size(), 254u);
    // Also keeps the index two lines further on inside the name.
    ASSERT_LT(temp->name.size(), name.size());
    EXPECT_EQ(name.compare(0, temp->name.size(), temp->name), 0);
    // In UTF-8 a byte whose top two bits are 10 continues a character. The first byte cut off must
    // not be one, or the cut would have split a character.
    EXPECT_NE(static_cast<unsigned char>(name[temp->name.size()]) & 0xC0, 0x80);
    fs::remove(target);
  }
}

// ---- ensure_dir ----

TEST_F(FilesTest, EnsureDirLeavesExistingDirectoryAsItIs) {
  const fs::path existing = dir_ / "existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  // The umask may have reduced the mode given to mkdir; chmod sets exactly 0755.
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  put_file(existing / "kept", "kept");

  ASSERT_TRUE(ensure_dir(existing));
  ASSERT_TRUE(ensure_dir(dir_ / "existing/"));

  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(names_in(existing), Names{"kept"});
}

TEST_F(FilesTest, EnsureDirCreatesEveryMissingLevelOwnerOnly) {
  // Without a umask a level created with wider permissions would show them, so this covers the
  // parents as well as the last directory.
  const ScopedUmask open_umask(0);

  ASSERT_TRUE(ensure_dir(dir_ / "a" / "b" / "c"));

  for (const fs::path& level : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(fs::symlink_status(level).type(), fs::file_type::directory);
    EXPECT_EQ(mode_of(level), 0700u);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "a" / "b" / "c"));
}

TEST_F(FilesTest, EnsureDirCreatesRelativePathWithTrailingSlash) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);

  const auto result = ensure_dir("rel/inner/");

  // Restored before the assertion, because a failed ASSERT returns at once and would leave the
  // process inside a directory that TearDown removes.
  fs::current_path(previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(fs::symlink_status(dir_ / "rel" / "inner").type(), fs::file_type::directory);
}

TEST_F(FilesTest, EnsureDirRefusesWhatIsNotARealDirectory) {
  put_file(dir_ / "plain", "plain");
  fs::create_directory(dir_ / "real-dir");
  fs::create_symlink("real-dir", dir_ / "dir-link");
  fs::create_symlink("nowhere", dir_ / "dangling");
  const Names before = names_in(dir_);

  // A trailing slash makes the system follow a link, so "dir-link/" would pass for a real
  // directory if the slash were kept when examining it.
  for (const char* name : {"plain", "dir-link", "dir-link/", "dangling", "dangling/"}) {
    SCOPED_TRACE(name);
    const auto result = ensure_dir(dir_ / name);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IoError::invalid_input("expected a directory"));
    EXPECT_EQ(names_in(dir_), before);
  }
}

TEST_F(FilesTest, EnsureDirBelowARegularFileFailsWithNotADirectory) {
  put_file(dir_ / "plain", "plain");

  const auto result = ensure_dir(dir_ / "plain" / "a" / "b");

  ASSERT_FALSE(result);
  // Here the obstacle is a parent and not the path itself, so the system's own error is expected
  // instead of the "expected a directory" text.
  EXPECT_EQ(result.error().os_code(), ENOTDIR);
  EXPECT_EQ(contents_of(dir_ / "plain"), "plain");
}

TEST_F(FilesTest, EnsureDirRacingCallersAllSucceed) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    // A new path in each round leaves four levels to create, and the threads can collide at any of
    // them. A caller that finds a level just made by another must carry on.
    const fs::path deep = dir_ / std::to_string(round) / "p" / "q" / "r";
    std::atomic<int> failures{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (!ensure_dir(deep)) ++failures;
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    ASSERT_EQ(fs::symlink_status(deep).type(), fs::file_type::directory);
  }
}

// ---- examining, reading, listing ----

TEST_F(FilesTest, ExaminePathTellsLinksFromWhatTheyLeadTo) {
  put_file(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink("file", dir_ / "file-link");
  fs::create_symlink("dir", dir_ / "dir-link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Expected kinds without and with following links; they differ just for the two links.
  struct Case {
    const char* name;
    PathKind itself;
    PathKind followed;
  };
  const Case cases[] = {
      {"file", PathKind::RegularFile, PathKind::RegularFile},
      {"dir", PathKind::Directory, PathKind::Directory},
      {"file-link", PathKind::Link, PathKind::RegularFile},
      {"dir-link", PathKind::Link, PathKind::Directory},
      {"fifo", PathKind::Other, PathKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto itself = examine_path(dir_ / c.name);
    const auto followed = examine_path_following(dir_ / c.name);
    ASSERT_TRUE(itself);
    ASSERT_TRUE(followed);
    EXPECT_EQ(*itself, c.itself);
    EXPECT_EQ(*followed, c.followed);
  }
}

TEST_F(FilesTest, ExaminingMissingPathIsNotFound) {
  fs::create_symlink("nowhere", dir_ / "dangling");

  const auto missing = examine_path(dir_ / "missing");
  // The link itself exists, but following it ends at a missing name.
  const auto through_dangling = examine_path_following(dir_ / "dangling");

  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), IoError::from_errno(ENOENT));
  ASSERT_FALSE(through_dangling);
  EXPECT_EQ(through_dangling.error(), IoError::from_errno(ENOENT));
}

TEST_F(FilesTest, ReadFileReturnsEveryByte) {
  std::string content;
  // A pattern of 251 values does not line up with power-of-two blocks: losing 4096 bytes would
  // shift it by 80, so a lost or repeated block shows.
  for (int i = 0; i < 300'001; ++i) content += static_cast<char>(i % 251);
  for (const std::string& expected : {std::string(), content}) {
    SCOPED_TRACE(expected.size());
    put_file(dir_ / "data", expected);
    const auto read = read_file(dir_ / "data");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, expected);
  }
}

TEST_F(FilesTest, ReadFileReportsTheSystemError) {
  fs::create_directory(dir_ / "dir");
  struct Case {
    const char* name;
    int code;
  };
  // Linux lets a directory be opened for reading and reports EISDIR on the read itself, so the two
  // cases fail at different steps.
  for (const Case& c : {Case{"missing", ENOENT}, Case{"dir", EISDIR}}) {
    SCOPED_TRACE(c.name);
    const auto read = read_file(dir_ / c.name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), IoError::from_errno(c.code));
  }
}

TEST_F(FilesTest, ListDirectoryReportsEachEntryWithoutFollowingLinks) {
  // These bytes are not valid UTF-8; the name must come back unchanged.
  const std::string raw_name("\xff\xfe-raw", 6);
  put_file(dir_ / "file", "x");
  put_file(dir_ / raw_name, "x");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink("dir", dir_ / "dir-link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  auto listed = list_directory(dir_);

  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, PathKind>> entries;
  for (const DirEntry& entry : *listed) entries.emplace_back(entry.name, entry.kind);
  // The listing is sorted to match the expected list, where the raw name comes last because
  // strings compare bytes as unsigned.
  std::sort(entries.begin(), entries.end());
  const std::vector<std::pair<std::string, PathKind>> expected = {
      {"dir", PathKind::Directory},    {"dir-link", PathKind::Link},      {"fifo", PathKind::Other},
      {"file", PathKind::RegularFile}, {raw_name, PathKind::RegularFile},
  };
  EXPECT_EQ(entries, expected);
}

TEST_F(FilesTest, ListDirectoryOfEmptyDirectoryIsEmpty) {
  const auto listed = list_directory(dir_);

  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(FilesTest, ListDirectoryReportsTheSystemError) {
  put_file(dir_ / "file", "x");
  struct Case {
    const char* name;
    int code;
  };
  for (const Case& c : {Case{"missing", ENOENT}, Case{"file", ENOTDIR}}) {
    SCOPED_TRACE(c.name);
    const auto listed = list_directory(dir_ / c.name);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), IoError::from_errno(c.code));
  }
}

// ---- renaming, removing, time ----

TEST_F(FilesTest, RenameReplacesTheDestination) {
  put_file(dir_ / "from", "new");
  put_file(dir_ / "to", "old");

  ASSERT_TRUE(rename_replacing(dir_ / "from", dir_ / "to"));

  EXPECT_EQ(contents_of(dir_ / "to"), "new");
  EXPECT_EQ(names_in(dir_), Names{"to"});
  // The first rename took the source away, so repeating it must fail.
  const auto again = rename_replacing(dir_ / "from", dir_ / "to");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), IoError::from_errno(ENOENT));
}

TEST_F(FilesTest, RemoveFileRemovesOnlyFiles) {
  put_file(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");

  ASSERT_TRUE(remove_file(dir_ / "file"));
  EXPECT_FALSE(exists_itself(dir_ / "file"));

  const auto missing = remove_file(dir_ / "file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), IoError::from_errno(ENOENT));
  EXPECT_FALSE(remove_file(dir_ / "dir"));
  EXPECT_TRUE(exists_itself(dir_ / "dir"));
}

TEST(UnixTimeNanosTest, MatchesTheSystemClock) {
  const auto nanos_now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // Reading the same clock on either side bounds the result without a guessed tolerance.
  const std::uint64_t before = nanos_now();
  const std::uint64_t now = unix_time_nanos();
  const std::uint64_t after = nanos_now();

  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace korvalen::platform
