/*
 * Checks the single slot that Cloud Sync runs and backup imports share. A successful begin or
 * begin_backup_import takes the slot, and a SyncRunGuard made afterwards from the same coordinator
 * gives it back when it finishes or is destroyed. While the slot is taken, current() holds the
 * status of its holder, and a failed admission must leave it empty.
 */
#include "sync/services/run_coordinator.hpp"

#include <gtest/gtest.h>

#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "temp_dir.hpp"

namespace quenvale::sync::services {
namespace {

// The store and the raw connections of exec work on the same database file, so a test can change
// rows or tables behind the store's back. dir_ is declared before store_ and is therefore
// destroyed after it, so the store goes first.
class RunCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::QuenvaleStore::open_at(dir_.path() / "quenvale.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    store_ = std::move(opened).value();
    exec("insert into sync_state (key, value) values ('signed_in', 'true'), ('enabled', 'true')");
  }

  // The connection lives only for this call. A failed ASSERT leaves exec alone, not the test that
  // called it, which goes on but is marked as failed.
  void exec(const std::string& sql) {
    auto raw = core::sqlite::Connection::open(dir_.path() / "quenvale.sqlite");
    ASSERT_TRUE(raw.ok());
    auto done = raw->execute(sql);
    ASSERT_TRUE(done.ok()) << done.error().full();
  }

  test_support::TempDir dir_;
  core::StoreHandle store_;
  std::shared_ptr<SyncRunCoordinator> runs_ = std::make_shared<SyncRunCoordinator>();
};

TEST_F(RunCoordinatorTest, ARunHoldsTheSlotUntilItsGuardGoes) {
  auto first = runs_->begin(*store_);
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_TRUE(first->started);
  EXPECT_EQ(core::to_string(first->status.state), "syncing");
  EXPECT_EQ(first->status.message, "Cloud Sync is syncing");
  EXPECT_TRUE(first->status.signed_in);
  // Admission writes nothing: the stored state is still derived.
  auto stored = store_->sync_status();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(core::to_string(stored->state), "synced");

  {
    // The guard does not take the slot; it takes over the duty to free the one that the first
    // begin already holds.
    SyncRunGuard guard(runs_);
    auto second = runs_->begin(*store_);
    ASSERT_TRUE(second.ok());
    // A second run is not an error: it is told that it did not start and gets the status of the
    // one in progress. An import, below, is refused with an error.
    EXPECT_FALSE(second->started);
    EXPECT_EQ(second->status, first->status);

    auto import = runs_->begin_backup_import(*store_);
    ASSERT_FALSE(import.ok());
    EXPECT_EQ(import.error().full(),
              "wait for the current Cloud Sync run to finish before importing a backup (Cloud Sync is syncing)");

    // A moved-from guard releases nothing; the slot goes with the guard that holds it.
    SyncRunGuard moved = std::move(guard);
    EXPECT_FALSE(guard.holds_slot());  // NOLINT(bugprone-use-after-move)
    guard.finish();
    // Finishing the emptied guard must not free the slot, which now belongs to the guard it was
    // moved into.
    EXPECT_TRUE(runs_->current().has_value());
  }
  // Both guards are gone at the end of the block, and the one that held the slot has freed it.
  EXPECT_FALSE(runs_->current().has_value());
  auto again = runs_->begin(*store_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->started);
}

TEST_F(RunCoordinatorTest, ABackupImportKeepsRunsOutUntilItFinishes) {
  auto import = runs_->begin_backup_import(*store_);
  ASSERT_TRUE(import.ok()) << import.error().full();
  SyncRunGuard guard(runs_);
  EXPECT_EQ(core::to_string(import->state), "syncing");
  EXPECT_EQ(import->message, "Backup import is replacing local data.");

  auto run = runs_->begin(*store_);
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->started);
  EXPECT_EQ(run->status.message, "Backup import is replacing local data.");
  // current() gives the very status that the import was admitted with, so the refused run has not
  // replaced it.
  EXPECT_EQ(runs_->current(), import.value());

  // An explicit finish frees the slot before the guard leaves its scope.
  guard.finish();
  EXPECT_FALSE(guard.holds_slot());
  EXPECT_FALSE(runs_->current().has_value());
}

TEST_F(RunCoordinatorTest, AFailedReadLeavesTheSlotIdle) {
  exec("drop table sync_state");
  auto run = runs_->begin(*store_);
  ASSERT_FALSE(run.ok());
  // The store's read and its cause (which step fails depends on SQLite's schema cache).
  EXPECT_NE(run.error().full().find("sync state"), std::string::npos) << run.error().full();
  EXPECT_NE(run.error().root().find("no such table"), std::string::npos) << run.error().full();
  // If the failed run had kept the slot, this call would be told to wait for it. Getting the same
  // read error instead shows that the slot was free.
  auto import = runs_->begin_backup_import(*store_);
  ASSERT_FALSE(import.ok());
  EXPECT_NE(import.error().full().find("sync state"), std::string::npos) << import.error().full();
  EXPECT_NE(import.error().root().find("no such table"), std::string::npos) << import.error().full();
  EXPECT_FALSE(runs_->current().has_value());
}

}  // namespace
}  // namespace quenvale::sync::services
