// The data folder's lock: one holder at a time, released with its holder, and
// the database the holder named readable by a later start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "profile/data_folder_lock.hpp"
#include "small_file_system.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::profile::DataFolderLock;
using quenvale::profile::kDataFolderLockName;
using quenvale::profile::StoreFileLock;

// The mask drops the file-type bits, so a regular file's 0100600 comes back as 0600. If stat
// fails, the expectation records it and the zero-initialised struct makes the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777u;
}

// The inner scope is the point of this test: `first` is destroyed at its closing brace, and the
// last take succeeds because of that.
TEST(DataFolderLock, OneHolderAtATimeUntilItLetsGo) {
  quenvale::test_support::TempDir temp;
  // Three levels that do not exist yet, so the take has to make the parents too; the mode checks
  // below cover the topmost and the innermost.
  const auto folder = temp.path() / "data" / "profiles" / "t";
  {
    auto first = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
    ASSERT_TRUE(first.ok()) << first.error().full();
    // A take answers in two layers: the result says whether the attempt worked, and the optional
    // inside says whether the lock was free.
    ASSERT_TRUE(first.value().has_value());
    EXPECT_EQ(mode_of(temp.path() / "data"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / kDataFolderLockName), 0600u);

    // Another opening of the same folder, under another spelling of its path, finds it held.
    auto second = DataFolderLock::try_take(temp.path() / "data/./profiles//t", folder / "quenvale.sqlite");
    // A held lock is an ordinary answer, not an error. The holder here is this same process, which
    // plain fcntl record locks would not report, since they do not conflict within one process.
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_FALSE(second.value().has_value());
  }
  auto again = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
  ASSERT_TRUE(again.ok()) << again.error().full();
  EXPECT_TRUE(again.value().has_value());
}

// Two pipes keep the processes in step: `ready` brings the child's answer to the parent, and
// `finish` keeps the child alive until the parent closes its end.
TEST(DataFolderLock, HeldByAnotherProcessUntilItEnds) {
  quenvale::test_support::TempDir temp;
  const auto folder = temp.path() / "data";
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  // The fork comes before the parent tries any take, so the child inherits no lock and what it
  // holds is its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of the write end first; with that copy open, its read of `finish`
  // would not see end of file when the parent closes the other.
  if (child == 0) {
    ::close(finish[1]);
    // `held` stays alive through the blocking read. _exit then runs no destructors, so it is the
    // end of the process that frees the lock.
    auto held = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
    const char answer = held.ok() && held.value().has_value() ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    char done = 0;
    (void)::read(finish[0], &done, 1);
    ::_exit(0);
  }
  char answer = 0;
  // This read blocks until the child has tried its take, so the parent's own attempt cannot come
  // first.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  auto while_held = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
  ASSERT_TRUE(while_held.ok()) << while_held.error().full();
  EXPECT_FALSE(while_held.value().has_value());
  // The holder's path can be read by a process that failed to get the lock. Both sides go through
  // the comparable form, since the stored spelling may differ from the one given.
  EXPECT_EQ(DataFolderLock::holder_database(folder), DataFolderLock::comparable(folder / "quenvale.sqlite"));

  ::close(finish[1]);
  // Closing the last write end lets the child's read return 0 and the child exit. Waiting before
  // that close would deadlock, and taking the lock before the wait would race with the exit.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A different database name this time, so a path left over from the child would show in the
  // check below.
  auto after = DataFolderLock::try_take(folder, folder / "second.sqlite");
  ASSERT_TRUE(after.ok()) << after.error().full();
  EXPECT_TRUE(after.value().has_value());
  EXPECT_EQ(DataFolderLock::holder_database(folder), DataFolderLock::comparable(folder / "second.sqlite"));
  // finish[1] is already closed above, which leaves these three.
  for (int fd : {ready[0], ready[1], finish[0]}) ::close(fd);
}

// Neither database file exists here, just the folder, so a path must be comparable before its
// store is made.
TEST(DataFolderLock, NamesTheSameDatabaseWhateverTheSpelling) {
  quenvale::test_support::TempDir temp;
  fs::create_directories(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  EXPECT_EQ(DataFolderLock::comparable(temp.path() / "link" / "quenvale.sqlite"),
            DataFolderLock::comparable(temp.path() / "real//./quenvale.sqlite"));
  // Guards against a comparison that resolves the folder and loses the file name.
  EXPECT_NE(DataFolderLock::comparable(temp.path() / "real" / "quenvale.sqlite"),
            DataFolderLock::comparable(temp.path() / "real" / "second.sqlite"));
}

TEST(DataFolderLock, AFolderThatCannotBeMadeIsAnError) {
  quenvale::test_support::TempDir temp;
  // A regular file stands where a parent folder is needed. Unlike a permission bit, this stops
  // root as well, so the test does not depend on who runs it.
  const auto file = temp.path() / "plain-file";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto taken = DataFolderLock::try_take(file / "data", file / "data" / "quenvale.sqlite");
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().full().find("create quenvale data directory"), std::string::npos) << taken.error().full();
}

// Every name that reaches a running store's file finds it held: SQLite names
// its write-ahead log after the path, so two programs through two names would
// each keep a log of their own over one file.
TEST(StoreFileLock, EveryNameOfTheFileFindsItHeld) {
  quenvale::test_support::TempDir temp;
  const auto real = temp.path() / "data" / "quenvale.sqlite";
  fs::create_directories(real.parent_path());
  // No file exists at the name yet; the take itself creates it, as the mode and size checks show.
  auto held = StoreFileLock::try_take(real);
  ASSERT_TRUE(held.ok()) << held.error().full();
  ASSERT_TRUE(held.value().has_value());
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_EQ(fs::file_size(real), 0u) << "an empty file is what SQLite makes a new store in";

  fs::create_directories(temp.path() / "other");
  // A hard link has no target to resolve, so no clean-up of the path leads from it to `real`. The
  // identity has to come from the file itself.
  fs::create_hard_link(real, temp.path() / "other" / "link.sqlite");
  fs::create_symlink(real, temp.path() / "other" / "symlink.sqlite");
  fs::create_directory_symlink(temp.path() / "data", temp.path() / "folder-link");
  for (const auto& name : {real, temp.path() / "other" / "link.sqlite", temp.path() / "other" / "symlink.sqlite",
                           temp.path() / "folder-link" / "quenvale.sqlite", temp.path() / "data/./quenvale.sqlite"}) {
    SCOPED_TRACE(name.string());
    EXPECT_EQ(StoreFileLock::identity_of(name), held.value()->identity());
    auto again = StoreFileLock::try_take(name);
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_FALSE(again.value().has_value());
  }

  // A neighbour in the same folder is free, so this lock belongs to one file and not to the folder
  // around it.
  auto other = StoreFileLock::try_take(temp.path() / "data" / "second.sqlite");
  ASSERT_TRUE(other.ok()) << other.error().full();
  ASSERT_TRUE(other.value().has_value());
  EXPECT_NE(other.value()->identity(), held.value()->identity());
  EXPECT_EQ(StoreFileLock::identity_of(temp.path() / "missing.sqlite"), std::nullopt);
}

// A removed or replaced lock file lets a later start take the folder's lock:
// the holder notices and takes the file at the name again once it is free.
TEST(DataFolderLock, AHolderNoticesItsLockFileRemovedOrReplaced) {
  quenvale::test_support::TempDir temp;
  const auto folder = temp.path() / "data";
  const auto file = folder / kDataFolderLockName;
  auto held = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
  ASSERT_TRUE(held.ok() && held.value().has_value());
  auto& lock = *held.value();
  EXPECT_TRUE(lock.in_place());

  // Both changes run in turn against the same lock object, so the second starts from the lock that
  // the first round took again.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"removed", [&] { fs::remove(file); }}, {"replaced", [&] {
                                                 FILE* f = std::fopen((folder / "restored").c_str(), "w");
                                                 // A failed ASSERT inside a lambda leaves the lambda
                                                 // alone; the loop below would go on.
                                                 ASSERT_NE(f, nullptr);
                                                 std::fclose(f);
                                                 // The rename swaps the file in one step: the name
                                                 // keeps existing but leads to another file, so
                                                 // checking that the name exists would miss it.
                                                 fs::rename(folder / "restored", file);
                                               }}};
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    EXPECT_FALSE(lock.in_place());
    {
      // A later start meanwhile holds the new file.
      auto later = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
      ASSERT_TRUE(later.ok() && later.value().has_value());
      // While `later` holds the new file, the answer is a successful false: not yet, and no error.
      // The block ends `later`, so the next attempt succeeds.
      auto again = lock.take_again();
      ASSERT_TRUE(again.ok()) << again.error().full();
      EXPECT_FALSE(*again);
    }
    auto again = lock.take_again();
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_TRUE(*again);
    EXPECT_TRUE(lock.in_place());
    EXPECT_EQ(DataFolderLock::holder_database(folder), DataFolderLock::comparable(folder / "quenvale.sqlite"));
    // Shows that the retaken lock shuts others out through the file now at the name, beyond what
    // in_place reports.
    auto later = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
    ASSERT_TRUE(later.ok());
    EXPECT_FALSE(later.value().has_value());
  }
}

// The lock needs no space; only the database path written into it does.
TEST(DataFolderLock, AFullDiskLeavesThePathUnwrittenAndTheLockHeld) {
  quenvale::test_support::TempDir temp;
  // Declared after `temp`, so it is destroyed before the folder it sits in.
  quenvale::test_support::SmallFileSystem small(temp.path() / "small");
  if (!small.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << small.error() << ")";
  const auto folder = temp.path() / "small" / "data";
  // The folder is made before the space runs out, which leaves the full disk to affect the take
  // alone.
  fs::create_directories(folder);
  ASSERT_TRUE(quenvale::test_support::fill_up(temp.path() / "small" / "filler"));

  auto held = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
  ASSERT_TRUE(held.ok()) << held.error().full();
  ASSERT_TRUE(held.value().has_value());
  // The failed write is kept beside the lock instead of failing the take, so a caller has to look
  // at it separately.
  ASSERT_TRUE(held.value()->unwritten().has_value());
  EXPECT_NE(held.value()->unwritten()->full().find("No space left on device"), std::string::npos)
      << held.value()->unwritten()->full();
  auto later = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
  ASSERT_TRUE(later.ok()) << later.error().full();
  EXPECT_FALSE(later.value().has_value());
  // With no path written, a later start learns that the folder is held but not which database its
  // holder uses.
  EXPECT_EQ(DataFolderLock::holder_database(folder), std::nullopt);
}

}  // namespace
