/*
 * Tests what may be deleted from the asset and thumbnail folders, and when. A file under
 * assets/items survives if a row, a pending journal entry, a write in progress or its young age
 * speaks for it; the sweep lists candidates first and checks these claims again before removing.
 * The tests steer the background run through hooks that are called at set points, and wait for its
 * report. They prepare the database through a separate raw connection and age files by hand,
 * because a freshly written file would survive for its age alone. The last tests cover the
 * thumbnail cache, which is trimmed by total size, and the path helpers.
 */
#include "core/assets/cleanup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "../store_test_support.hpp"
#include "asset_test_support.hpp"
#include "core/assets/asset_files.hpp"
#include "core/assets/import_switch.hpp"
#include "core/store.hpp"

namespace quenvale::core::assets::cleanup {
namespace {

using core::testing::age_file;
using core::testing::file_draft;
using core::testing::kOld;
using core::testing::write_file;

// Gives each test its own data folder with an open store. Calling open again stands for a restart
// of the program on the same data.
class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    // The old store must be gone before the same database is opened again; plain assignment would
    // keep both open for a moment.
    store_.reset();
    auto opened = QuenvaleStore::open_at(root() / "quenvale.sqlite");
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    store_ = std::move(opened).value();
  }
  std::filesystem::path root() const { return dir_.path(); }
  // Goes past the store on a connection of its own, so tests can create states the store's own
  // calls would not leave behind.
  void exec(const std::string& sql) {
    auto raw = core::testing::open_raw(root() / "quenvale.sqlite");
    core::testing::exec(raw, sql);
  }
  // The program's background clean-up, waited for.
  Result<AssetCleanupReport> sweep(QuenvaleStore::HousekeepingHooks hooks = {}) {
    store_->start_background_housekeeping(std::move(hooks));
    return store_->wait_for_background_housekeeping();
  }

  // Members are destroyed in reverse order, so the store closes before its folder goes.
  core::testing::TempDir dir_;
  StoreHandle store_;
};

// Four files differ in one respect each: one has a row, two are old and unclaimed, and one is
// unclaimed but young.
TEST_F(Housekeeping, TheBackgroundSweepRemovesOldStrayFilesOnly) {
  auto item = store_->capture_item_with_assets("n", std::nullopt, std::nullopt, "t", {file_draft("kept.txt")});
  ASSERT_TRUE(item.ok());
  const auto kept = root() / item->assets.at(0).relative_path;
  const auto stray = root() / "assets/items/item_gone/asset_gone.txt";
  const auto leftover = root() / "assets/items/item_gone/.asset_x.png.1234.tmp";
  const auto fresh = root() / "assets/items/item_other/asset_fresh.png";
  write_file(stray, "old");
  write_file(leftover, "old");
  write_file(fresh, "being captured by another instance");
  // The kept file is aged as well, so that its row and not its age is what saves it.
  age_file(kept, kOld);
  age_file(stray, kOld);
  age_file(leftover, kOld);
  // Row and journal are the only claims on a file; neither names these.
  exec("update op_log set sync_status = 'synced'");

  open();
  EXPECT_TRUE(std::filesystem::exists(stray)) << "opening leaves the walk to the background";
  auto report = sweep();
  ASSERT_TRUE(report.ok()) << report.error().full();
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(stray));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(stray.parent_path())) << "emptied folder removed";
  EXPECT_TRUE(std::filesystem::exists(fresh)) << "younger than the grace period";
  EXPECT_TRUE(std::filesystem::exists(root() / "assets/items"));
}

// Deleting the row leaves the pending journal entry as the one claim on the file. Once that is
// marked synced, the same call removes the file.
TEST_F(Housekeeping, PendingOperationKeepsAFileUntilItIsPushed) {
  auto item = store_->capture_item_with_assets("n", std::nullopt, std::nullopt, "t", {file_draft("a.txt")});
  ASSERT_TRUE(item.ok());
  const auto file = root() / item->assets.at(0).relative_path;
  exec("delete from item_assets");
  age_file(file, kOld);

  auto report = store_->cleanup_orphaned_item_asset_files();
  ASSERT_TRUE(report.ok()) << report.error().full();
  EXPECT_EQ(report->removed_files, 0u);
  EXPECT_TRUE(std::filesystem::exists(file));

  exec("update op_log set sync_status = 'synced'");
  report = store_->cleanup_orphaned_item_asset_files();
  ASSERT_TRUE(report.ok());
  // One file of 2 bytes, the default content of file_draft.
  EXPECT_EQ(*report, (AssetCleanupReport{1, 2}));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Housekeeping, FilesThisProcessIsWritingAreNeverOrphans) {
  const auto file = root() / "assets/items/item_w/asset_w.txt";
  write_file(file, "x");
  age_file(file, kOld);
  {
    // The guard's claim lasts as long as its scope. The file is old and has no row, so the second
    // clean-up, after the closing brace, removes it.
    InFlightGuard writing;
    writing.add(file);
    ASSERT_EQ(store_->cleanup_orphaned_item_asset_files()->removed_files, 0u);
  }
  EXPECT_EQ(store_->cleanup_orphaned_item_asset_files()->removed_files, 1u);
}

TEST_F(Housekeeping, NonUtf8NamesAreKeptAndLinksNeverFollowed) {
  // The byte 0xff cannot occur in UTF-8, so this name cannot be matched against the paths in the
  // database. The file is kept although it is old and unclaimed.
  const auto odd = root() / "assets/items/item_o/asset_\xff.txt";
  write_file(odd, "x");
  age_file(odd, kOld);
  const auto outside = root() / "outside";
  write_file(outside / "precious.txt", "x");
  age_file(outside / "precious.txt", kOld);
  std::filesystem::create_directories(root() / "assets/items/item_l");
  std::filesystem::create_directory_symlink(outside, root() / "assets/items/item_l/link");
  // This ages the link itself, not its target; otherwise the link would be young enough to be kept
  // and the test would prove nothing.
  age_file(root() / "assets/items/item_l/link", kOld);

  auto report = store_->cleanup_orphaned_item_asset_files();
  ASSERT_TRUE(report.ok()) << report.error().full();
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_FALSE(std::filesystem::is_symlink(root() / "assets/items/item_l/link")) << "the link itself is an orphan";
  EXPECT_TRUE(std::filesystem::exists(outside / "precious.txt"));
}

// The walk takes no lock; whatever claims a file before its re-check keeps it.
TEST_F(Housekeeping, AClaimMadeBetweenTheWalkAndTheRecheckKeepsTheFile) {
  auto item = store_->capture_item_with_assets("n", std::nullopt, std::nullopt, "t", {file_draft("a.txt")});
  ASSERT_TRUE(item.ok()) << item.error().full();
  const auto file = root() / item->assets.at(0).relative_path;
  // The copy lets one of the cases bring the row back after the loop has deleted it.
  exec("create table saved_assets as select * from item_assets");
  const std::function<void(InFlightGuard&)> no_claim = [](InFlightGuard&) {};
  const struct {
    const char* name;
    std::function<void(InFlightGuard&)> claim;
    bool kept;
  } cases[] = {
      {"no claim", no_claim, false},
      {"its row committed", [&](InFlightGuard&) { exec("insert into item_assets select * from saved_assets"); }, true},
      {"a pending capture naming it", [&](InFlightGuard&) { exec("update op_log set sync_status = 'pending'"); }, true},
      {"an import switch begun", [&](InFlightGuard&) { write_file(root() / import_switch::kMarkerName, "switch"); },
       true},
      {"written again", [&](InFlightGuard&) { write_file(file, "new"); }, true},
      {"being written by this process", [&](InFlightGuard& writing) { writing.add(file); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same state: an old file with no row, no pending entry and no
    // import marker. The earlier case may have removed the file or left a claim behind, so all of
    // it is set up anew.
    write_file(file, "a");
    age_file(file, kOld);
    std::filesystem::remove(root() / import_switch::kMarkerName);
    exec("delete from item_assets; update op_log set sync_status = 'synced'");
    open();
    // Declared outside the hook so that a claim added there still holds when the file is checked
    // again. It ends with the iteration and does not leak into the next case.
    InFlightGuard writing;
    QuenvaleStore::HousekeepingHooks hooks;
    // Runs when the walk has already listed the file as a candidate, so what saves it can be
    // nothing but the second check.
    hooks.after_walk = [&](std::stop_token) { c.claim(writing); };
    auto report = sweep(std::move(hooks));
    ASSERT_TRUE(report.ok()) << report.error().full();
    EXPECT_EQ(std::filesystem::exists(file), c.kept);
  }
}

// Closing the store stops its sweep where it is: the store's end waits for
// it, nothing more is removed, and the next sweep finishes the work.
TEST_F(Housekeeping, ClosingTheStoreMidSweepStopsItSafely) {
  const auto stray = root() / "assets/items/item_gone/asset_gone.txt";
  write_file(stray, "old");
  age_file(stray, kOld);
  std::promise<void> walked;
  QuenvaleStore::HousekeepingHooks hooks;
  // Holds the sweep between its walk and its removals. The promise tells the test that the walk is
  // over, then the hook sleeps until a stop is requested.
  hooks.after_walk = [&](std::stop_token stop) {
    walked.set_value();
    std::mutex m;
    std::condition_variable_any stopped;
    std::unique_lock<std::mutex> held(m);
    // The predicate is always false, so a notification or a spurious wake-up cannot end the wait;
    // a stop request does.
    stopped.wait(held, stop, [] { return false; });
  };
  store_->start_background_housekeeping(std::move(hooks));
  // Without this wait the store could be closed before the walk began, and the test would miss the
  // middle of the sweep.
  walked.get_future().wait();
  // The hook refers to locals of this test, which is sound because closing the store waits for the
  // sweep to end.
  store_.reset();
  EXPECT_TRUE(std::filesystem::exists(stray));

  open();
  auto report = sweep();
  ASSERT_TRUE(report.ok()) << report.error().full();
  // The stray file holds "old", 3 bytes, and is counted by the sweep that really removed it.
  EXPECT_EQ(*report, (AssetCleanupReport{1, 3}));
}

// The run starts only once the store has been left alone for its settling
// period, so the first calls after an opening never meet its checks and
// walks; closing the store while it waits ends it at once, having done nothing.
TEST_F(Housekeeping, TheRunWaitsUntilTheStoreIsLeftAlone) {
  const auto stray = root() / "assets/items/item_gone/asset_gone.txt";
  write_file(stray, "old");
  age_file(stray, kOld);
  // Atomic because the hook sets it from the background run while the test reads it from its own
  // thread.
  std::atomic<bool> walked{false};
  QuenvaleStore::HousekeepingHooks hooks;
  // Far longer than a test may take, so closing the store has to cut the wait short rather than
  // sit it out.
  hooks.settle = std::chrono::hours(1);
  hooks.after_walk = [&](std::stop_token) { walked = true; };
  store_->start_background_housekeeping(std::move(hooks));
  auto item = store_->capture_item_with_assets("first", std::nullopt, std::nullopt, "t", {});
  ASSERT_TRUE(item.ok()) << item.error().full();
  auto page = store_->list_items_page("inbox", std::nullopt, std::nullopt, 50, std::nullopt);
  ASSERT_TRUE(page.ok()) << page.error().full();
  EXPECT_EQ(page->items.size(), 1u);
  store_.reset();
  EXPECT_FALSE(walked);
  EXPECT_TRUE(std::filesystem::exists(stray));
  EXPECT_FALSE(std::filesystem::exists(root() / "quenvale.sqlite.checked")) << "no check ran";

  open();
  QuenvaleStore::HousekeepingHooks at_once;
  // With no settling period the run may begin at once, and it finds the file the first store left
  // alone.
  at_once.settle = std::chrono::milliseconds(0);
  auto report = sweep(std::move(at_once));
  ASSERT_TRUE(report.ok()) << report.error().full();
  EXPECT_FALSE(std::filesystem::exists(stray));
}

// A call that lasts longer than the settling period (here a capture waiting
// for another process's write lock) is no quiet: the run starts only after
// it has ended, so it never meets that call's user at work.
TEST_F(Housekeeping, ACallLongerThanTheSettlingPeriodHoldsTheRunOff) {
  auto other = core::testing::open_raw(root() / "quenvale.sqlite");
  // Takes SQLite's write lock, so the capture below has to wait until the rollback.
  core::testing::exec(other, "begin immediate");
  std::atomic<bool> in_call{false};
  std::atomic<bool> started_in_call{false};
  std::atomic<bool> started{false};
  // The flag is raised before the call and lowered after it, so a run that starts while the
  // capture is still waiting sees it set.
  std::thread capturing([&] {
    in_call = true;
    auto item = store_->capture_item_with_assets("waits for the lock", std::nullopt, std::nullopt, "t", {});
    EXPECT_TRUE(item.ok()) << item.error().full();
    in_call = false;
  });
  // Gives the thread time to enter its call before the run is scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  QuenvaleStore::HousekeepingHooks hooks;
  // Much shorter than the 700 ms the lock is held from here on, so a run that ignored the call in
  // progress would start well inside it and set started_in_call.
  hooks.settle = std::chrono::milliseconds(50);
  hooks.before_page_check = [&](std::string_view) {
    if (in_call) started_in_call = true;
    started = true;
  };
  store_->start_background_housekeeping(std::move(hooks));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // The lock has been held for about a second by now, 300 + 700 ms. The capture must be willing to
  // wait that long, as it is expected to succeed.
  core::testing::exec(other, "rollback");
  capturing.join();
  auto report = store_->wait_for_background_housekeeping();
  ASSERT_TRUE(report.ok()) << report.error().full();
  // Shows that the hook ran at all; without it the next check could pass on a run that never
  // started.
  EXPECT_TRUE(started);
  EXPECT_FALSE(started_in_call);
}

TEST_F(Housekeeping, CacheDropsStaleThumbnailsAndTrimsOldestFirst) {
  // Three image rows whose thumbnails are referenced, plus a stale file and a link.
  std::vector<std::filesystem::path> thumbs;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "asset_" + std::to_string(i);
    exec(
        "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, created_at, "
        "updated_at) values ('item_" +
        std::to_string(i) +
        "', 'b', 'plain', 'inbox', 'plain', 'inbox', "
        "'space_general', 'k', 't', 'c', 'u')");
    exec(
        "insert into item_assets (id, item_id, kind, capture_mode, mime_type, filename, relative_path, size_bytes, "
        "sha256, width, height, created_at) values ('" +
        id + "', 'item_" + std::to_string(i) + "', 'image', 'paste', 'image/png', 'f', 'assets/items/x/" + id +
        ".png', 1, 'd" + std::to_string(i) + "', 1, 1, 'c')");
    // The path is made of the item id, the asset id and the digest in the row, here d0 to d2. A
    // thumbnail whose path does not match a row in this way counts as stale.
    thumbs.push_back(root() / ("cache/assets/items/item_" + std::to_string(i) + "/" + id + "/thumb_v1_320_d" +
                               std::to_string(i) + ".png"));
  }
  write_file(thumbs[0], std::string(100, 'a'));
  write_file(thumbs[1], std::string(100, 'b'));
  write_file(thumbs[2], std::string(100, 'c'));
  // The ages do not follow the order of creation, so trimming by time gives 1, 2, 0 and cannot be
  // mistaken for trimming by name.
  age_file(thumbs[0], std::chrono::seconds(100));
  age_file(thumbs[1], std::chrono::seconds(300));  // oldest
  age_file(thumbs[2], std::chrono::seconds(200));
  const auto stale = root() / "cache/assets/items/item_x/asset_x/thumb_v1_320_old.png";
  write_file(stale, "s");
  std::filesystem::create_symlink(thumbs[0], thumbs[0].parent_path() / "link.png");

  // At the limit nothing is trimmed; the stale file and the link go anyway.
  auto report = store_->cleanup_item_asset_thumbnail_cache_with_limits(300, 150);
  ASSERT_TRUE(report.ok()) << report.error().full();
  EXPECT_EQ(report->removed_files, 2u);
  // Two levels up is the item's folder, so emptied parents go as well as the asset's own folder.
  EXPECT_FALSE(std::filesystem::exists(stale.parent_path().parent_path()));

  // The total of 300 is now above the limit, so trimming runs down to the target of 150, not just
  // below the limit: 300, then 200, then 100. That makes two files and 200 bytes.
  report = store_->cleanup_item_asset_thumbnail_cache_with_limits(299, 150);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(*report, (AssetCleanupReport{2, 200}));
  EXPECT_TRUE(std::filesystem::exists(thumbs[0])) << "newest stays";
  EXPECT_FALSE(std::filesystem::exists(thumbs[1]));
  EXPECT_FALSE(std::filesystem::exists(thumbs[2]));
  EXPECT_FALSE(std::filesystem::exists(thumbs[1].parent_path())) << "trimmed folders removed";

  // A target above the limit trims to the limit.
  write_file(thumbs[1], std::string(100, 'b'));
  // The two remaining files make 200 bytes, above the limit of 150. One removal brings them to
  // 100, which is enough.
  report = store_->cleanup_item_asset_thumbnail_cache_with_limits(150, 1000);
  EXPECT_EQ(report->removed_files, 1u);
}

// The entries claim 400 bytes against a limit of 250 and a target of 200. The first has no file,
// so its removal fails and the total stays at 400; "a" brings it to 300 and "b" to 200, where
// trimming stops. If the failure counted, "b" would have been left.
TEST(TrimThumbnailCache, EqualTimesGoInWalkOrderAndFailedRemovalsDoNotCount) {
  core::testing::TempDir dir;
  const auto t = std::chrono::system_clock::now();
  std::vector<ThumbnailCacheEntry> entries{{dir.path() / "missing", t, 100},
                                           {dir.path() / "a", t, 100},
                                           {dir.path() / "b", t, 100},
                                           {dir.path() / "c", t, 100}};
  // The files hold one byte each, while the report adds up the 100 given in each entry: sizes come
  // from the list and are not read again.
  for (const char* n : {"a", "b", "c"}) write_file(dir.path() / n, "x");
  AssetCleanupReport report;
  trim_thumbnail_cache(entries, 250, 200, report);
  EXPECT_EQ(report, (AssetCleanupReport{2, 200}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "c"));
}

// A path outside the root or not in UTF-8 gives no relative path, so it cannot be compared with
// the database. The label keeps the last folder and the file name, and puts fixed words in place
// of a folder name that cannot be shown as text.
TEST(DataRelativePath, PlainUtf8NamesBelowTheRoot) {
  EXPECT_EQ(data_relative_path("/d", "/d/assets/items/a.png"), "assets/items/a.png");
  EXPECT_EQ(data_relative_path("/d", "/e/assets/a.png"), std::nullopt);
  EXPECT_EQ(data_relative_path("/d", "/d/assets/\xff.png"), std::nullopt);
  EXPECT_EQ(path_label("/d/assets/items/x/a.png"), "x/a.png");
  EXPECT_EQ(path_label("/d/\xff/a.png"), "unknown-parent/a.png");
}

}  // namespace
}  // namespace quenvale::core::assets::cleanup
