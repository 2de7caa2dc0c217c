// What the start-up dialog says about a store that cannot be opened, on real
// files: a file whose pages were overwritten, and a data folder on a disk
// mounted read-only (refused at the lock, and at the store when only the
// lock file was left writable).

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "desktop_app/startup_failure.hpp"
#include "profile/data_folder_lock.hpp"
#include "small_file_system.hpp"
#include "temp_dir.hpp"

namespace quenvale::desktop_app {
namespace {

namespace fs = std::filesystem;

// A store with a few items, closed again, its log folded into the file (a
// closed store leaves its log), so every page is in the file.
void make_store(const fs::path& db) {
  {
    // The inner block closes the store before the second connection opens the file to fold the
    // log.
    auto store = core::QuenvaleStore::open_at(db);
    ASSERT_TRUE(store.ok()) << store.error().full();
    for (int n = 0; n < 20; ++n) {
      ASSERT_TRUE(store.value()->capture_item_with_assets("note", std::nullopt, std::nullopt, "t", {}).ok());
    }
  }
  auto folding = core::sqlite::Connection::open(db);
  // Copies the write-ahead log into the database file and cuts the log to zero length. Without
  // this, pages could still be read from the log and damage done to the file might go unnoticed.
  ASSERT_TRUE(folding.ok() && folding->execute("pragma wal_checkpoint(truncate)").ok());
}

// Assumes pages of 4096 bytes. Page 1, which holds the database header, is bytes 0 to 4095 and
// stays intact; the 9 * 4096 = 36864 junk bytes cover offsets 4096 to 40959, which are pages 2 to
// 10.
void overwrite_pages_2_to_10(const fs::path& db) {
  // Mode r+b changes the existing file in place; w would empty it first.
  std::FILE* file = std::fopen(db.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  const std::string junk(9 * 4096, '\x5a');
  ASSERT_EQ(std::fseek(file, 4096, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), file), junk.size());
  ASSERT_EQ(std::fclose(file), 0);
}

// Expects the open to fail and returns its error with a line of context in front. If the open
// succeeds, the failure is recorded and a placeholder error lets the caller go on.
support::Error open_failure(const fs::path& db) {
  auto opened = core::QuenvaleStore::open_at(db);
  EXPECT_FALSE(opened.ok());
  return opened.ok() ? support::Error("opened") : opened.error().context("open quenvale local database");
}

TEST(StoreFailureText, ADamagedFileSaysWhereItIsAndWhatCanBeDone) {
  test_support::TempDir temp;
  const auto db = temp.path() / "quenvale.sqlite";
  make_store(db);
  overwrite_pages_2_to_10(db);
  const auto error = open_failure(db);
  EXPECT_EQ(store_trouble_of(error, temp.path()), StoreTrouble::damaged) << error.full();
  const std::string text = store_failure_text(db, error);
  // Searching backwards from position 0 can match just at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(text.rfind("Quenvale's database file is damaged and cannot be opened: " + db.string() + "\n\n", 0), 0u)
      << text;
  for (const char* words : {"rollback copies beside it", "quenvale.sqlite.rollback-", "move the damaged file",
                            "import a backup in Settings, Backups"}) {
    EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;
  }
  EXPECT_NE(text.find("\n\nDetails: open quenvale local database: "), std::string::npos) << text;
  // Takes as many characters from the end of the text as the innermost message has and compares
  // the two.
  EXPECT_EQ(text.substr(text.size() - error.root().size()), error.root()) << "the chain ends the text";
}

TEST(StoreFailureText, AReadOnlyFolderNamesTheFolderAndThatQuenvaleWritesThere) {
  test_support::TempDir temp;
  test_support::SmallFileSystem small(temp.path() / "small");
  if (!small.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << small.error() << ")";
  const auto folder = temp.path() / "small" / "data";
  const auto db = folder / "quenvale.sqlite";
  fs::create_directories(folder);
  make_store(db);
  // Taken once while the disk is writable. The result is a temporary that is dropped at the end of
  // the statement, which matters because Linux refuses a read-only remount while a file there is
  // open for writing.
  ASSERT_TRUE(profile::DataFolderLock::try_take(folder, db).ok());
  // Changes the flags of the existing mount, so source, type and data can be null. Whatever the
  // test needs on the disk must be written before this line.
  ASSERT_EQ(::mount(nullptr, (temp.path() / "small").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

  // Both ways of failing go through the same checks. Each function runs inside the loop, after the
  // remount, so its error comes from the read-only disk.
  const std::vector<std::pair<const char*, std::function<support::Error()>>> failures = {
      {"the lock",
       [&] {
         auto taken = profile::DataFolderLock::try_take(folder, db);
         EXPECT_FALSE(taken.ok());
         return taken.ok() ? support::Error("taken") : taken.error();
       }},
      {"the store", [&] { return open_failure(db); }},
  };
  for (const auto& [what, fail] : failures) {
    SCOPED_TRACE(what);
    const auto error = fail();
    EXPECT_EQ(store_trouble_of(error, folder), StoreTrouble::read_only) << error.full();
    const std::string text = store_failure_text(db, error);
    EXPECT_EQ(text.rfind("Quenvale cannot write in its data folder, which is read-only: " + folder.string(), 0), 0u)
        << text;
    EXPECT_NE(text.find("Quenvale needs to write there"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nDetails: " + error.full()), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quenvale::desktop_app
