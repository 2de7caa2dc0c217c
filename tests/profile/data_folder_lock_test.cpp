// The data folder's lock: one holder at a time, released with its holder, and
// the database the holder named readable by a later start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "profile/data_folder_lock.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::profile::DataFolderLock;
using quenvale::profile::kDataFolderLockName;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777u;
}

TEST(DataFolderLock, OneHolderAtATimeUntilItLetsGo) {
  quenvale::test_support::TempDir temp;
  const auto folder = temp.path() / "data" / "profiles" / "t";
  {
    auto first = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
    ASSERT_TRUE(first.ok()) << first.error().full();
    ASSERT_TRUE(first.value().has_value());
    EXPECT_EQ(mode_of(temp.path() / "data"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / kDataFolderLockName), 0600u);

    // Another opening of the same folder, under another spelling of its path, finds it held.
    auto second = DataFolderLock::try_take(temp.path() / "data/./profiles//t", folder / "quenvale.sqlite");
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_FALSE(second.value().has_value());
  }
  auto again = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
  ASSERT_TRUE(again.ok()) << again.error().full();
  EXPECT_TRUE(again.value().has_value());
}

TEST(DataFolderLock, HeldByAnotherProcessUntilItEnds) {
  quenvale::test_support::TempDir temp;
  const auto folder = temp.path() / "data";
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(finish[1]);
    auto held = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
    const char answer = held.ok() && held.value().has_value() ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    char done = 0;
    (void)::read(finish[0], &done, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  auto while_held = DataFolderLock::try_take(folder, folder / "quenvale.sqlite");
  ASSERT_TRUE(while_held.ok()) << while_held.error().full();
  EXPECT_FALSE(while_held.value().has_value());
  EXPECT_EQ(DataFolderLock::holder_database(folder), DataFolderLock::comparable(folder / "quenvale.sqlite"));

  ::close(finish[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto after = DataFolderLock::try_take(folder, folder / "second.sqlite");
  ASSERT_TRUE(after.ok()) << after.error().full();
  EXPECT_TRUE(after.value().has_value());
  EXPECT_EQ(DataFolderLock::holder_database(folder), DataFolderLock::comparable(folder / "second.sqlite"));
  for (int fd : {ready[0], ready[1], finish[0]}) ::close(fd);
}

TEST(DataFolderLock, NamesTheSameDatabaseWhateverTheSpelling) {
  quenvale::test_support::TempDir temp;
  fs::create_directories(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
  EXPECT_EQ(DataFolderLock::comparable(temp.path() / "link" / "quenvale.sqlite"),
            DataFolderLock::comparable(temp.path() / "real//./quenvale.sqlite"));
  EXPECT_NE(DataFolderLock::comparable(temp.path() / "real" / "quenvale.sqlite"),
            DataFolderLock::comparable(temp.path() / "real" / "second.sqlite"));
}

TEST(DataFolderLock, AFolderThatCannotBeMadeIsAnError) {
  quenvale::test_support::TempDir temp;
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

}  // namespace
